// Page texts in the four interface languages. French is the reference set:
// a missing or empty text in another language falls back to it.

export const languageCodes = ['fr', 'en', 'es', 'cn'];

export const languageLabels = {
  fr: '🇫🇷 Français',
  en: '🇬🇧 English',
  es: '🇪🇸 Español',
  cn: '🇨🇳 中文',
};

export const translations = {
  "fr": {
    "chooseAction": "CHOISISSEZ UNE ACTION",
    "preview": "« {text} »",
    "shortcuts": "1-9 sélection · ↑↓ navigation · Échap annuler",
    "providerSettings": "FOURNISSEUR IA",
    "activeProvider": "Fournisseur actif",
    "apiKey": "Clé API",
    "apiUrl": "URL API",
    "modelName": "Nom du modèle",
    "generalSettings": "PARAMÈTRES GÉNÉRAUX",
    "shortcutKey": "Raccourci clavier",
    "startWithWindows": "Démarrer avec Windows",
    "darkMode": "Mode sombre",
    "language": "Langue",
    "saveReload": "Sauvegarder",
    "testConnection": "Tester la connexion",
    "testing": "Test en cours...",
    "connected": "✓ Connecté !",
    "error": "✗ Erreur",
    "instructions": "INSTRUCTIONS",
    "recipeTitle": "Titre de la recette",
    "systemPrompt": "Prompt système",
    "chars": "caractères",
    "addNew": "+ Ajouter",
    "duplicate": "Dupliquer",
    "remove": "Supprimer",
    "save": "Sauvegarder",
    "saveExit": "Sauver & Fermer",
    "saved": "✓ Sauvegardé !",
    "deleted": "Supprimé.",
    "duplicated": "Dupliqué.",
    "copy": "Copier",
    "replace": "Remplacer",
    "back": "Retour",
    "words": "mots",
    "addTab": "+ Onglet",
    "deleteTab": "Supprimer onglet",
    "history": "Historique",
    "lastResult": "Dernier résultat",
    "noHistory": "Aucun historique",
    "historyCleared": "Historique effacé",
    "historyRetention": "Rétention historique",
    "retention1h": "1 heure",
    "retention1d": "1 jour",
    "retentionNever": "Jamais (garder tout)",
    "clearHistory": "Vider l'historique",
    "refine": "Affiner",
    "refinePlaceholder": "Affiner ou ajuster le résultat...",
    "close": "Fermer",
    "customPromptPlaceholder": "Prompt personnalisé…",
    "autostartError": "Erreur de démarrage automatique — vérifiez les permissions",
    "keyNotProtected": "La clé API n'a pas pu être protégée : l'ancienne clé est conservée",
    "keyNotStored": "La clé API n'a pas pu être protégée : elle n'est pas enregistrée et sert jusqu'à la fermeture de Kelvo",
    "settingsReset": "Vos paramètres enregistrés n'ont pas pu être lus : ils ont été réinitialisés. L'ancien texte est conservé sous « {key} ».",
    "notStored": "✗ Non sauvegardé : le stockage est plein",
    "diskFull": "⚠ Le disque des données de Kelvo est plein : les modifications risquent d'être perdues au redémarrage",
    "hotkeyNotInForce": "Raccourci inactif : {reason}"
  },
  "en": {
    "chooseAction": "CHOOSE AN ACTION",
    "preview": "\" {text} \"",
    "shortcuts": "1-9 select · ↑↓ navigate · Esc cancel",
    "providerSettings": "AI PROVIDER",
    "activeProvider": "Active Provider",
    "apiKey": "API Key",
    "apiUrl": "API URL",
    "modelName": "Model Name",
    "generalSettings": "GENERAL SETTINGS",
    "shortcutKey": "Shortcut Key",
    "startWithWindows": "Start with Windows",
    "darkMode": "Dark Mode",
    "language": "Language",
    "saveReload": "Save",
    "testConnection": "Test Connection",
    "testing": "Testing...",
    "connected": "✓ Connected!",
    "error": "✗ Error",
    "instructions": "INSTRUCTIONS",
    "recipeTitle": "Recipe Title",
    "systemPrompt": "System Prompt",
    "chars": "characters",
    "addNew": "+ Add New",
    "duplicate": "Duplicate",
    "remove": "Delete",
    "save": "Save",
    "saveExit": "Save & Close",
    "saved": "✓ Saved!",
    "deleted": "Deleted.",
    "duplicated": "Duplicated.",
    "copy": "Copy",
    "replace": "Replace",
    "back": "Back",
    "words": "words",
    "addTab": "+ Tab",
    "deleteTab": "Delete Tab",
    "history": "History",
    "lastResult": "Last Result",
    "noHistory": "No history",
    "historyCleared": "History cleared",
    "historyRetention": "History Retention",
    "retention1h": "1 hour",
    "retention1d": "1 day",
    "retentionNever": "Never (keep all)",
    "clearHistory": "Clear History",
    "refine": "Refine",
    "refinePlaceholder": "Refine or adjust the result...",
    "close": "Close",
    "customPromptPlaceholder": "Custom prompt…",
    "autostartError": "Autostart error — check permissions",
    "keyNotProtected": "The API key could not be protected: the previous key is kept",
    "keyNotStored": "The API key could not be protected: it is not stored, and works until Kelvo closes",
    "settingsReset": "Your stored settings could not be read, so they were reset. The old text is kept under “{key}”.",
    "notStored": "✗ Not saved: the storage is full",
    "diskFull": "⚠ The disk that holds Kelvo's data is full: changes may be lost at restart",
    "hotkeyNotInForce": "Shortcut not in force: {reason}"
  },
  "es": {
    "chooseAction": "ELIGE UNA ACCIÓN",
    "preview": "« {text} »",
    "shortcuts": "1-9 seleccionar · ↑↓ navegar · Esc cancelar",
    "providerSettings": "PROVEEDOR DE IA",
    "activeProvider": "Proveedor activo",
    "apiKey": "Clave de API",
    "apiUrl": "URL de la API",
    "modelName": "Nombre del modelo",
    "generalSettings": "AJUSTES GENERALES",
    "shortcutKey": "Atajo de teclado",
    "startWithWindows": "Iniciar con Windows",
    "darkMode": "Modo oscuro",
    "language": "Idioma",
    "saveReload": "Guardar",
    "testConnection": "Probar conexión",
    "testing": "Probando...",
    "connected": "✓ Conectado!",
    "error": "✗ Error",
    "instructions": "INSTRUCCIONES",
    "recipeTitle": "Título de la receta",
    "systemPrompt": "Prompt del sistema",
    "chars": "caracteres",
    "addNew": "+ Añadir",
    "duplicate": "Duplicar",
    "remove": "Eliminar",
    "save": "Guardar",
    "saveExit": "Guardar y cerrar",
    "saved": "✓ Guardado!",
    "deleted": "Eliminado.",
    "duplicated": "Duplicado.",
    "copy": "Copiar",
    "replace": "Reemplazar",
    "back": "Volver",
    "words": "palabras",
    "addTab": "+ Pestaña",
    "deleteTab": "Eliminar pestaña",
    "history": "Historial",
    "lastResult": "Último resultado",
    "noHistory": "Sin historial",
    "historyCleared": "Historial borrado",
    "historyRetention": "Conservación del historial",
    "retention1h": "1 hora",
    "retention1d": "1 día",
    "retentionNever": "Nunca (guardar todo)",
    "clearHistory": "Borrar historial",
    "refine": "Refinar",
    "refinePlaceholder": "Refina o ajusta el resultado...",
    "close": "Cerrar",
    "customPromptPlaceholder": "Prompt personalizado…",
    "autostartError": "Error de inicio automático — revisa los permisos",
    "keyNotProtected": "No se pudo proteger la clave de API: se conserva la anterior",
    "keyNotStored": "No se pudo proteger la clave de API: no se guarda y funciona hasta que Kelvo se cierre",
    "settingsReset": "No se pudieron leer tus ajustes guardados, así que se restablecieron. El texto anterior se conserva en «{key}».",
    "notStored": "✗ No guardado: el almacenamiento está lleno",
    "diskFull": "⚠ El disco con los datos de Kelvo está lleno: los cambios pueden perderse al reiniciar",
    "hotkeyNotInForce": "Atajo inactivo: {reason}"
  },
  "cn": {
    "chooseAction": "选择操作",
    "preview": "「{text}」",
    "shortcuts": "1-9 选择 · ↑↓ 导航 · Esc 取消",
    "providerSettings": "AI 服务商",
    "activeProvider": "当前服务商",
    "apiKey": "API 密钥",
    "apiUrl": "API 地址",
    "modelName": "模型名称",
    "generalSettings": "常规设置",
    "shortcutKey": "快捷键",
    "startWithWindows": "开机启动",
    "darkMode": "深色模式",
    "language": "语言",
    "saveReload": "保存",
    "testConnection": "测试连接",
    "testing": "测试中...",
    "connected": "✓ 已连接！",
    "error": "✗ 错误",
    "instructions": "配置",
    "recipeTitle": "配方标题",
    "systemPrompt": "系统提示词",
    "chars": "字符",
    "addNew": "+ 新建",
    "duplicate": "创建副本",
    "remove": "删除",
    "save": "保存",
    "saveExit": "保存并关闭",
    "saved": "✓ 已保存！",
    "deleted": "已删除。",
    "duplicated": "已创建副本。",
    "copy": "复制",
    "replace": "替换",
    "back": "返回",
    "words": "词",
    "addTab": "+ 标签页",
    "deleteTab": "删除标签页",
    "history": "历史记录",
    "lastResult": "最近结果",
    "noHistory": "暂无历史记录",
    "historyCleared": "历史记录已清除",
    "historyRetention": "历史保留时间",
    "retention1h": "1 小时",
    "retention1d": "1 天",
    "retentionNever": "永不删除",
    "clearHistory": "清空历史记录",
    "refine": "优化",
    "refinePlaceholder": "优化或调整结果...",
    "close": "关闭",
    "customPromptPlaceholder": "自定义提示词…",
    "autostartError": "开机启动设置失败 — 请检查权限",
    "keyNotProtected": "API 密钥无法加密保存：已保留原密钥",
    "keyNotStored": "API 密钥无法加密保存：未保存该密钥，在 Kelvo 关闭前仍可使用",
    "settingsReset": "无法读取已保存的设置，已恢复为默认值。原内容保存在“{key}”中。",
    "notStored": "✗ 未保存：存储空间已满",
    "diskFull": "⚠ 存放 Kelvo 数据的磁盘已满：重启后更改可能丢失",
    "hotkeyNotInForce": "快捷键未生效：{reason}"
  }
};

// Texts that differ by platform. The tables above name Windows, as the
// Windows build shows them; elsewhere launch at login follows the session.
export const platformTexts = {
  linux: {
    fr: { startWithWindows: "Démarrer à l'ouverture de session" },
    en: { startWithWindows: 'Start at login' },
    es: { startWithWindows: 'Iniciar al abrir sesión' },
  },
};

function detectPlatform() {
  const agent = globalThis.navigator?.userAgent ?? '';
  if (/Windows/.test(agent) || globalThis.process?.platform === 'win32') return 'windows';
  return 'linux';
}

export const platform = detectPlatform();

function ownText(table, key) {
  return table && Object.hasOwn(table, key) && typeof table[key] === 'string' && table[key] !== '' ? table[key] : null;
}

function textIn(lang, key, on) {
  const overrides = Object.hasOwn(platformTexts, on) ? platformTexts[on] : null;
  const own = overrides && Object.hasOwn(overrides, lang) ? ownText(overrides[lang], key) : null;
  if (own !== null) return own;
  return Object.hasOwn(translations, lang) ? ownText(translations[lang], key) : null;
}

function textOf(lang, key, on = platform) {
  return textIn(lang, key, on) ?? textIn('fr', key, on) ?? key;
}

// Placeholders are cut in by index, never by String.replace: a value holding
// "$&" or "$$" must reach the page literally.
export function translate(lang, key, params, on = platform) {
  let text = textOf(lang, key, on);
  if (params && typeof params === 'object') {
    for (const [name, value] of Object.entries(params)) {
      const placeholder = '{' + name + '}';
      const at = text.indexOf(placeholder);
      if (at < 0) continue;
      text = text.slice(0, at) + String(value) + text.slice(at + placeholder.length);
    }
  }
  return String(text);
}
