/*
 * The transfer thread copies bytes into current_ through append, and submit queues each full block
 * on full_. The worker writes the queued blocks to fd_ in order, hashes them, and puts them back
 * on free_. When all blocks are queued, take_free waits, which holds back the transfer. finish
 * queues the last partial block and joins the thread, and the destructor stops it too.
 */
#include "archive_writer.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "kalo/support/file_io.hpp"

namespace kalo::updates::detail {

ArchiveWriter::Memory::Memory(std::size_t size) : size_(size) {
  // MAP_POPULATE gives the pages at mapping time: 4 blocks of 512 KiB, which makes 2 MiB.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) error_ = errno;
  else data_ = static_cast<char*>(p);
}

ArchiveWriter::Memory::~Memory() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

ArchiveWriter::ArchiveWriter(int fd) : fd_(fd), memory_(kBlocks * kBlockBytes) {}

Result<std::unique_ptr<ArchiveWriter>> ArchiveWriter::start(int fd) {
  constexpr std::string_view kCannotStart = "Cannot start the archive's writer: ";
  std::unique_ptr<ArchiveWriter> writer(new ArchiveWriter(fd));
  if (writer->memory_.data() == nullptr)
    return fail(std::string(kCannotStart) + "mmap: " + std::strerror(writer->memory_.error()));
  // The one mapping is cut into kBlocks blocks of kBlockBytes each, and all of them start free.
  for (std::size_t i = 0; i < kBlocks; ++i) {
    writer->blocks_[i].bytes = writer->memory_.data() + i * kBlockBytes;
    writer->free_.push_back(&writer->blocks_[i]);
  }
  // All blocks are free at this point, so this take does not wait. It happens before the thread
  // exists.
  writer->current_ = writer->take_free();
  // std::thread reports a thread the system will not give by throwing; it
  // stops here.
  try {
    // If the thread cannot be made, the writer is destroyed here; stop finds nothing joinable and
    // returns.
    writer->worker_ = std::thread([w = writer.get()] { w->work(); });
  } catch (const std::system_error& error) {
    return fail(std::string(kCannotStart) + error.what());
  }
  return writer;
}

ArchiveWriter::~ArchiveWriter() { stop(); }

bool ArchiveWriter::append(const char* data, std::size_t n) {
  while (n > 0) {
    if (failed_.load(std::memory_order_relaxed)) return false;
    const std::size_t room = kBlockBytes - current_->size;
    const std::size_t take = std::min(room, n);
    std::memcpy(current_->bytes + current_->size, data, take);
    current_->size += take;
    data += take;
    n -= take;
    if (current_->size == kBlockBytes) {
      // For example, 1.2 MiB appended to an empty block queues two full 512 KiB blocks and leaves
      // 176 KiB in current_.
      submit(std::exchange(current_, nullptr));
      current_ = take_free();
    }
  }
  return !failed_.load(std::memory_order_relaxed);
}

bool ArchiveWriter::finish() {
  // current_ becomes null, so a second finish, or the destructor, queues nothing again.
  if (current_ != nullptr && current_->size > 0) submit(std::exchange(current_, nullptr));
  stop();
  return !failed_.load();
}

ArchiveWriter::Block* ArchiveWriter::take_free() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [this] { return !free_.empty(); });
  Block* block = free_.back();
  free_.pop_back();
  block->size = 0;
  return block;
}

void ArchiveWriter::submit(Block* block) {
  {
    std::lock_guard lock(mutex_);
    full_.push_back(block);
  }
  filled_.notify_one();
}

void ArchiveWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    // stop can be called more than once: after the first join the thread is no longer joinable.
    if (!worker_.joinable()) return;
    done_ = true;
  }
  filled_.notify_one();
  worker_.join();
}

void ArchiveWriter::work() {
  for (;;) {
    Block* block = nullptr;
    {
      std::unique_lock lock(mutex_);
      filled_.wait(lock, [this] { return !full_.empty() || done_; });
      // done_ alone does not end the thread: it first drains full_, so every submitted block is
      // written before join returns.
      if (full_.empty()) return;
      block = full_.front();
      full_.pop_front();
    }
    // After a failed write, blocks are neither written nor hashed but still returned to free_, so
    // take_free never waits forever.
    if (!failed_.load(std::memory_order_relaxed)) {
      if (auto written = write_all(fd_, {block->bytes, block->size}); written) {
        hash_.update(block->bytes, block->size);
      } else {
        // error_ is set before failed_, so whoever sees the failure also finds its reason.
        error_ = written.error();
        failed_.store(true);
      }
    }
    {
      std::lock_guard lock(mutex_);
      free_.push_back(block);
    }
    freed_.notify_one();
  }
}

}  // namespace kalo::updates::detail
