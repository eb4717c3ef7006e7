#pragma once
// Entry points of the model-provider client, for the command dispatcher.
//
//   call_ai / call_ai_refine, given the argument object `args` of the command:
//     auto record = kelvo::provider::read_ai_request(args["request"]);   // or _refine_
//     if (!record) -> answer the reader's error (record.error()), with the dispatcher's
//                     own prefix naming the key and the command;
//     else         -> kelvo::provider::start_call_ai(*record, [](CallResult r) {
//                       r ? answer *r (the answer text) : answer r.error() (the error text);
//                     });
//   A missing "request" key reads as null and fails with the reader's type error.
//   parse_json() turns argument text into a value, with the reader's error descriptions.
//
// start_call_ai and start_call_ai_refine return at once; the call then waits for its answer
// without a thread of its own. All calls in flight are moved by one driver thread, started
// with the first call, and any number may be in flight at once: each has its own transfer
// and connection and shares nothing with another. `done` runs exactly once: at once on the
// caller's thread when the request cannot even be sent (a bad URL or header value),
// otherwise on the driver thread, where it must not block. A call still in flight when the
// process ends is dropped, and its `done` is not run.
// call_ai and call_ai_refine are the same calls waited for on the caller's thread.
// They need no window shell.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "provider/json_text.h"
#include "provider/records.h"
#include "provider/wire.h"

namespace kelvo::provider {

inline constexpr std::chrono::milliseconds kRequestTimeout{30000};
inline constexpr std::size_t kMaxReplyBytes = std::size_t(16) << 20;  // 16 MiB
inline constexpr int kMaxRedirects = 10;

struct CallOptions {
  std::chrono::milliseconds timeout = kRequestTimeout;  // whole request, redirects included
  // The moment the call was asked, which its time limit counts from; empty: when it starts.
  std::optional<std::chrono::steady_clock::time_point> asked;
  std::string ca_file;                                   // extra trusted roots (tests); empty: none
  std::size_t max_reply_bytes = kMaxReplyBytes;
};

// The answer text, or the error text the page is given.
using CallResult = Result<std::string>;

using CallDone = std::function<void(CallResult)>;

void start_call_ai(const AiRequest& request, CallDone done, const CallOptions& options = {});
void start_call_ai_refine(const AiRefineRequest& request, CallDone done, const CallOptions& options = {});

CallResult call_ai(const AiRequest& request, const CallOptions& options = {});
CallResult call_ai_refine(const AiRefineRequest& request, const CallOptions& options = {});

// What a received reply gives: the answer, or the status, JSON or empty-answer error.
// The body is the raw bytes as received; `anthropic` selects where the answer is read.
CallResult read_reply(long status, std::string_view body, bool anthropic);

// The endpoint as it may be logged: no user-info, no query, no fragment.
std::string url_for_log(std::string_view url);

}  // namespace kelvo::provider
