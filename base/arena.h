// A bump allocator for the many small texts of one operation, released all at once.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace olb {

// Hands out memory from large chunks; everything is freed when the arena ends. Not shared
// between threads. Allocate gives nullptr when the system has no memory left.
class Arena {
 public:
  static constexpr size_t kDefaultChunkSize = 32 * 1024;

  explicit Arena(size_t chunkSize = kDefaultChunkSize) : chunkSize_(chunkSize) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    while (last_ != nullptr) {
      Chunk* previous = last_->previous;
      std::free(last_);
      last_ = previous;
    }
  }

  // `size` bytes aligned for any record, or nullptr.
  [[nodiscard]] char* Allocate(size_t size) {
    size_t start = last_ != nullptr ? AlignUp(last_->used) : 0;
    if (last_ == nullptr || start > last_->capacity || last_->capacity - start < size) {
      size_t capacity = size > chunkSize_ ? size : chunkSize_;
      void* raw = std::malloc(sizeof(Chunk) + capacity);
      if (raw == nullptr) return nullptr;
      Chunk* chunk = static_cast<Chunk*>(raw);
      chunk->previous = last_;
      chunk->capacity = capacity;
      chunk->used = 0;
      last_ = chunk;
      start = 0;
    }
    last_->used = start + size;
    return Data(last_) + start;
  }

  // Gives back the end of the latest allocation, which starts at `block`, keeping `used`
  // bytes of it.
  void Shrink(const char* block, size_t used) {
    if (last_ != nullptr && block >= Data(last_) && block <= Data(last_) + last_->used)
      last_->used = size_t(block - Data(last_)) + used;
  }

 private:
  struct alignas(alignof(std::max_align_t)) Chunk {
    Chunk* previous;
    size_t capacity;
    size_t used;
  };
  static size_t AlignUp(size_t n) {
    constexpr size_t kAlign = alignof(std::max_align_t);
    return (n + kAlign - 1) & ~(kAlign - 1);
  }
  static char* Data(Chunk* chunk) { return reinterpret_cast<char*>(chunk + 1); }

  size_t chunkSize_;
  Chunk* last_ = nullptr;
};

}  // namespace olb
