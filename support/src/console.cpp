/*
 * Writes whole lines to stdout or stderr: each line is built first, then written with one fwrite
 * and flushed under one shared lock, so lines from different threads stay whole.
 */
#include "kalo/support/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace kalo {
namespace {

std::mutex console_mutex;

void write_line(std::FILE* stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard lock(console_mutex);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void console_line(std::string_view text) { write_line(stdout, text); }
void console_error_line(std::string_view text) { write_line(stderr, text); }

}  // namespace kalo
