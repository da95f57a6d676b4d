/*
 * Sorts failures into the disk's fault or the release's and records the kind through an optional
 * pointer: os_fault decides from the errno via is_disk_error, and release_fault always blames the
 * release.
 */
#include "archive_faults.hpp"

#include <archive.h>

#include <cerrno>

#include "kalo/support/os_error.hpp"

namespace kalo::updates::detail {

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  // With no error text from libarchive, a fixed message still gives the failure a reason.
  return text ? text : "unknown archive error";
}

bool is_disk_error(int error) {
  switch (error) {
    case ENOSPC: case EDQUOT: case EROFS: case EACCES: case EPERM: case EIO: case EMFILE: case ENFILE:
    case ENOMEM: case EFBIG: case EBUSY: case ETXTBSY:
      return true;
    default:
      return false;
  }
}

// An error of zero or below, meaning none was recorded, counts as the release's.
bool is_read_disk_error(int error) { return error > 0 && error != EILSEQ && error != EINVAL && is_disk_error(error); }

Status os_fault(const std::string& what, int error, InstallFault* fault) {
  // Overwrites any kind set earlier, so the last failure decides.
  set_fault(fault, is_disk_error(error) ? InstallFault::disk : InstallFault::release);
  return fail(what + ": " + os_error_text(error));
}

Status release_fault(std::string text, InstallFault* fault) {
  set_fault(fault, InstallFault::release);
  return fail(std::move(text));
}

}  // namespace kalo::updates::detail
