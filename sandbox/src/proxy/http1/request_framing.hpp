#pragma once
// How an HTTP/1.1 request's body is delimited. A proxy and the destination behind it must agree on
// where a request ends, or bytes of one request's body reach the destination as a request of their
// own. So the proxy refuses heads whose framing could be read two ways, and frames what it forwards
// itself, from what it read, instead of passing the client's framing fields on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/optional/optional.hpp>

#include "proxy/request.hpp"

namespace tarnel {

// A head the proxy will not serve: the status (400 or 501) and the text of its answer.
struct FramingRefusal {
  http::status status;
  std::string message;
};

// Judges the framing fields of a request head. `reads_chunked` is whether the parser reads the
// body as chunked; `folded` whether a field went on over a line that begins with white space
// (obs-fold), which the parser joins silently. Refused: more than one Transfer-Encoding field, a
// coding list that does not end in exactly one "chunked" (400), a coding before it the proxy does
// not know (501), a list the parser reads otherwise (400), and obs-fold (400).
std::optional<FramingRefusal> judge_request_framing(const RequestHead& head, bool reads_chunked,
                                                    bool folded);

// True when some line of a raw request head after the start line begins with a space or a tab.
bool has_folded_line(std::string_view head);

// Frames a forwarded request as the proxy read it: drops the client's Content-Length,
// Transfer-Encoding and the fields its Connection fields name (never Host, which the proxy sets),
// then announces the body the proxy will send: chunked after the client's other codings when it
// read a chunked body, its length when it read a Content-Length, nothing when there is no body.
void reframe_request(UpstreamRequest& upstream, const RequestHead& incoming, bool reads_chunked,
                     boost::optional<std::uint64_t> content_length);

// The answer to a refused head; the connection closes after it.
ProxyResponse framing_refusal_response(const FramingRefusal& refusal);

}  // namespace tarnel
