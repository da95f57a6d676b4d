// Request heads as the routes see them, the framing checks made before
// routing, and answers as they go out.
#pragma once

#include <boost/beast/http.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "routes.hpp"

namespace kalo::updater::server {

using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
using RequestMessage = boost::beast::http::request<boost::beast::http::empty_body>;
using Response = boost::beast::http::response<boost::beast::http::span_body<const char>>;

// "(os error N)" texts for the system's errors, the library's text otherwise.
std::string error_text(const boost::system::error_code& ec);

RequestHead head_of(const RequestMessage& request, const HeadParser& parser);

// RFC 9112: a request body's framing must be unambiguous. A Transfer-Encoding
// whose last coding is not chunked cannot be delimited, and one beside a
// Content-Length could be read two ways.
bool framing_ambiguous(const RequestMessage& request);

bool expects_continue(const RequestMessage& request);

// The answer as it goes out, cross-origin headers added; its body points
// into the reply.
Response make_response(Reply& reply, const RequestHead& head, unsigned version, bool keep_alive,
                       const ServerConfig& config);

}  // namespace kalo::updater::server
