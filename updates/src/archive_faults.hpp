// Whose fault a failed installation was: the disk's (tried again later) or the
// release's (not tried again), told from the system's error.
#pragma once

#include <string>

#include "kalo/support/result.hpp"
#include "kalo/updates/archive.hpp"

struct archive;

namespace kalo::updates::detail {

inline void set_fault(InstallFault* fault, InstallFault kind) {
  if (fault) *fault = kind;
}

// libarchive's text for its last error.
std::string archive_error(archive* a);

// Errors that say the disk or its rights got in the way, not the release.
bool is_disk_error(int error);

// A read that the system failed (EIO of the disk, no memory) is not the
// release's fault; everything else the reader reports is a damaged archive.
bool is_read_disk_error(int error);

// A failure with the system's reason when there is one.
Status os_fault(const std::string& what, int error, InstallFault* fault);

Status release_fault(std::string text, InstallFault* fault);

}  // namespace kalo::updates::detail
