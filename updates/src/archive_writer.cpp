#include "archive_writer.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "kalo/support/file_io.hpp"

namespace kalo::updates::detail {

ArchiveWriter::Memory::Memory(std::size_t size) : size_(size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::system_error(errno, std::system_category(), "mmap");
  data_ = static_cast<char*>(p);
}

ArchiveWriter::Memory::~Memory() { ::munmap(data_, size_); }

ArchiveWriter::ArchiveWriter(int fd) : fd_(fd), memory_(kBlocks * kBlockBytes) {
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks_[i].bytes = memory_.data() + i * kBlockBytes;
    free_.push_back(&blocks_[i]);
  }
  current_ = take_free();
  worker_ = std::thread([this] { work(); });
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
      submit(std::exchange(current_, nullptr));
      current_ = take_free();
    }
  }
  return !failed_.load(std::memory_order_relaxed);
}

bool ArchiveWriter::finish() {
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
      if (full_.empty()) return;
      block = full_.front();
      full_.pop_front();
    }
    if (!failed_.load(std::memory_order_relaxed)) {
      if (auto written = write_all(fd_, {block->bytes, block->size}); written) {
        hash_.update(block->bytes, block->size);
      } else {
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
