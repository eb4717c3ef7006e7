// Default prompt data (version 2). Generated once from the product texts; edit with care:
// several titles hold U+FE0F variation selectors.

export const promptsVersion = 2;

export const defaultPromptTabs = [
  {
    "id": "tab-texte",
    "name": "Texte",
    "prompts": [
      {
        "id": "1",
        "title": "✨ Réécriture fluide",
        "prompt": "Rewrite this text. Make it concise, natural, and well-paced. Remove filler words, tighten phrasing, improve rhythm. Preserve the exact meaning and language. Output the rewritten text only, no explanations."
      },
      {
        "id": "2",
        "title": "📝 Correction pro",
        "prompt": "Fix all errors in this text: spelling, grammar, punctuation, typos, subject-verb agreement, tense consistency. Keep the original style, tone, and language. Output the corrected text only."
      },
      {
        "id": "3",
        "title": "🎯 Style percutant",
        "prompt": "Rewrite this text to be punchy and impactful. Use active voice, strong verbs, varied sentence lengths. Keep it professional. Preserve the original meaning and language. Output the rewritten text only."
      },
      {
        "id": "4",
        "title": "🔍 Simplifier",
        "prompt": "Simplify this text. Break long sentences into shorter ones. Replace jargon with plain language. Remove unnecessary complexity but preserve all key information. Keep the original language. Output the simplified text only."
      },
      {
        "id": "5",
        "title": "🇫🇷↔🇨🇳 FR⇄CN",
        "prompt": "Translate this text. If French → output Chinese (Simplified). If Chinese → output French. Translate naturally, not word-for-word. Match the original tone and register. Output the translation only."
      },
      {
        "id": "6",
        "title": "🌍 EN/ES/FR",
        "prompt": "Translate this text: English → Spanish, Spanish → French, French → English, any other language → English. Translate naturally, not word-for-word. Match the original tone. Output the translation only."
      },
      {
        "id": "7",
        "title": "📋 Mise en forme",
        "prompt": "Reformat this messy text into clean structure. Add line breaks, bullet points, or numbered lists where appropriate. Fix spacing, capitalization, and punctuation. Create clear paragraphs. Keep the original language. Output the formatted text only."
      },
      {
        "id": "8",
        "title": "🗣️ Nettoyer vocal",
        "prompt": "This text was transcribed from speech. Clean it up: remove filler words (um, uh, like, you know), fix run-on sentences, add punctuation, create coherent paragraphs, remove false starts and repetitions. Preserve the speaker's meaning. Keep the original language. Output the cleaned text only."
      },
      {
        "id": "9",
        "title": "⚖️ Formel ↔ Informel",
        "prompt": "Detect the register of this text. If it is casual/informal → rewrite it in formal register. If it is formal → rewrite it in casual/informal register. Preserve the meaning and language. Output the rewritten text only."
      },
      {
        "id": "10",
        "title": "✂️ Réduire 50%",
        "prompt": "Shorten this text to approximately half its length. Keep every key point and essential detail. Remove redundancy and verbosity. Keep the original language. Output the shortened text only."
      }
    ]
  },
  {
    "id": "tab-ai-prompting",
    "name": "AI Prompting",
    "prompts": [
      {
        "id": "p1",
        "title": "🔧 Optimiser prompt",
        "prompt": "Rewrite this prompt to be precise and effective for an LLM. Add clear constraints, expected output format, and edge case handling. Remove any vagueness. Output the optimized prompt only."
      },
      {
        "id": "p2",
        "title": "🎭 Ajouter rôle",
        "prompt": "Add an expert persona/role definition at the beginning of this prompt. Specify domain expertise, key skills, and decision-making framework. Output the enhanced prompt only."
      },
      {
        "id": "p3",
        "title": "📦 Format sortie",
        "prompt": "Add strict output formatting instructions to this prompt: define structure (sections, headers), format (bullets, numbered list, paragraphs), length constraints, and what to include or exclude. Output the enhanced prompt only."
      },
      {
        "id": "p4",
        "title": "🧪 + Few-shot",
        "prompt": "Add 2-3 input/output examples to this prompt that demonstrate the desired behavior. Cover both typical cases and edge cases. Output the enhanced prompt only."
      },
      {
        "id": "p5",
        "title": "🔒 Contraintes",
        "prompt": "Add hard constraints to this prompt: what NOT to do, clear boundaries, and failure modes to avoid. Output the enhanced prompt only."
      },
      {
        "id": "p6",
        "title": "🔗 Chaîne de pensée",
        "prompt": "Add step-by-step reasoning instructions to this prompt so the LLM thinks through the problem before producing a final answer. Output the enhanced prompt only."
      }
    ]
  },
  {
    "id": "tab-ai-meta",
    "name": "AI Meta",
    "prompts": [
      {
        "id": "m1",
        "title": "🔍 Analyser",
        "prompt": "Analyze this text. Identify: main thesis, key supporting points, logical structure, tone and register, biases or assumptions, strengths and weaknesses. Be concise. Use the same language as the input. Output the analysis only."
      },
      {
        "id": "m2",
        "title": "💡 Résumer",
        "prompt": "Summarize this text in 3 to 5 bullet points. Each bullet must capture one essential idea. Prioritize key arguments, data, and conclusions. Use the same language as the input. Output the bullet points only."
      },
      {
        "id": "m3",
        "title": "❓ Questions critiques",
        "prompt": "Generate 5 critical questions about this text that challenge assumptions, explore implications, and identify gaps in reasoning. Use the same language as the input. Output a numbered list only."
      },
      {
        "id": "m4",
        "title": "🔄 3 versions",
        "prompt": "Rewrite this text in three versions:\nVERSION 1 — Academic: scholarly language, precise terminology, complex structures.\nVERSION 2 — Casual: everyday conversational language, lighter tone.\nVERSION 3 — Ultra-concise: bare essentials, telegraphic style.\nPreserve all key information. Use the same language as the input."
      },
      {
        "id": "m5",
        "title": "🎯 Objectif & action",
        "prompt": "Extract from this text: what the author wants, from whom, why it matters, and what action is expected. Use the same language as the input. Output a structured list only."
      },
      {
        "id": "m6",
        "title": "🧩 Tableau comparatif",
        "prompt": "Extract all contrasting or comparable elements from this text. Output as a markdown table with columns: Item | Aspect A | Aspect B. Use the same language as the input."
      }
    ]
  }
];
