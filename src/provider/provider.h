#pragma once
// Entry points of the model-provider client, for the command dispatcher.
//
//   call_ai / call_ai_refine, given the argument object `args` of the command:
//     auto record = kelvo::provider::read_ai_request(args["request"]);   // or _refine_
//     if (!record) -> answer the reader's error (record.error()), with the dispatcher's
//                     own prefix naming the key and the command;
//     else         -> kelvo::provider::CallResult r = kelvo::provider::call_ai(*record);
//                     r ? answer *r (the answer text) : answer r.error() (the error text).
//   A missing "request" key reads as null and fails with the reader's type error.
//   parse_json() turns argument text into a value, with the reader's error descriptions.
//
// call_ai and call_ai_refine block the calling thread until the provider answers or the
// time limit runs out; run them off the main thread. Any number may run at once: each call
// has its own HTTP client and shares nothing with another. They need no window shell.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "provider/json_text.h"
#include "provider/records.h"
#include "provider/wire.h"

namespace kelvo::provider {

inline constexpr std::chrono::milliseconds kRequestTimeout{30000};
inline constexpr std::size_t kMaxReplyBytes = std::size_t(16) << 20;  // 16 MiB
inline constexpr int kMaxRedirects = 10;

struct CallOptions {
  std::chrono::milliseconds timeout = kRequestTimeout;  // whole request, redirects included
  std::string ca_file;                                   // extra trusted roots (tests); empty: none
  std::size_t max_reply_bytes = kMaxReplyBytes;
};

// The answer text, or the error text the page is given.
using CallResult = Result<std::string>;

CallResult call_ai(const AiRequest& request, const CallOptions& options = {});
CallResult call_ai_refine(const AiRefineRequest& request, const CallOptions& options = {});

// The endpoint as it may be logged: no user-info, no query, no fragment.
std::string url_for_log(std::string_view url);

}  // namespace kelvo::provider
