// A blocking HTTP(S) GET into memory, over libcurl.
//
// Every call makes its own transfer handle, so nothing (connections, cookies,
// TLS sessions) carries over from one download to the next. Only http and
// https are spoken, redirects are followed up to a limit, proxies come from the
// environment, the body is kept exactly as it arrived (no content decoding),
// there is no time limit, and TLS peers are verified against the system's
// trust store.
#pragma once

#include <string>
#include <string_view>

#include "kalo/support/result.hpp"

namespace kalo::http {

struct ClientOptions {
  // Redirects followed in a row; one more fails with "error following redirect".
  long max_redirects = 10;
  // Empty: the system's trust store. Tests point it at the certificate of
  // their own loopback TLS server.
  std::string ca_file;
};

struct Response {
  long status = 0;
  std::string reason;  // the standard phrase of status, see reason_phrase()
  std::string body;
};

// Where a GET stopped. The stages follow the order of a transfer, so a caller
// can name the step that failed.
enum class Stage {
  request,  // the request could not be made or its final head not received
  status,   // the final head came with a status outside 200..299; the body was not read
  body,     // the body could not be read to its end
};

struct Error {
  Stage stage = Stage::request;
  // request and body: the client's phrase, with " for url (<url>)" when the
  // failure belongs to a URL, e.g. "error sending request for url (http://h/)".
  // status: "<code> <reason>", e.g. "404 Not Found".
  std::string text;
  long status = 0;  // the final status, for Stage::status
};

// Fetches url with one GET (plus the redirects it leads to) and returns the
// final response. A final status outside 200..299 ends the transfer as soon
// as its head is complete.
kalo::Result<Response, Error> get(const std::string& url, const ClientOptions& options = {});

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace kalo::http
