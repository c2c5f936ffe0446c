// Configuration tables that a reload replaces while connections go on reading the ones
// they started with. The main thread loads into a staged copy and publishes it; each
// connection pins the published tables on its thread for each request
// (PinnedConfiguration), so the accessors (Settings(), the mapping lookup, the MIME and
// user tables) need no argument and never see a table freed or refilled under them.
// Each table is made once and never destroyed (`Published<T>& t = *new Published<T>;`):
// a process that outlives the shutdown may still unpin it while the program ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace olb {

// What PinnedConfiguration needs of every published table.
class PinnableTable {
 public:
  // Pins the current table on this thread; the result keeps it alive.
  virtual std::shared_ptr<const void> PinCurrent() = 0;
  virtual void Unpin() = 0;
  // Pins on this thread a table that PinCurrent returned (on any thread).
  virtual void PinHeld(const void* table) = 0;

 protected:
  ~PinnableTable() = default;
};

// Called by each Published table as it is constructed (static initialisation).
void RegisterPinnableTable(PinnableTable* table);
// Called by each Published table whenever it replaces its current table.
void NoteTablePublished();

template <typename T>
class Published final : public PinnableTable {
 public:
  Published() : current_(std::make_shared<T>()) { RegisterPinnableTable(this); }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // The table this thread reads: the one its connection pinned, else (main thread, tests)
  // the current one.
  const T& Get() const {
    if (pinned_ != nullptr) return *pinned_;
    std::lock_guard<std::mutex> lock(mutex_);
    return *current_;
  }
  // Main thread: the copy that loading fills; readers never see it until it is published.
  T& Staged() { return staged_; }
  // Main thread: makes a copy of the staged table the current one. Connections that
  // pinned the previous one keep it until they end.
  void PublishStaged() {
    auto table = std::make_shared<T>(staged_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_ = std::move(table);
    }
    NoteTablePublished();
  }
  // Main thread: empties both the staged and the current table.
  void Clear() {
    staged_ = T{};
    PublishStaged();
  }
  // For tests that build a configuration without loading it: the current table.
  T& MutableCurrentForTest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return *current_;
  }

  std::shared_ptr<const void> PinCurrent() override {
    std::shared_ptr<T> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held = current_;
    }
    pinned_ = held.get();
    return held;
  }
  void Unpin() override { pinned_ = nullptr; }
  void PinHeld(const void* table) override { pinned_ = static_cast<const T*>(table); }

 private:
  mutable std::mutex mutex_;  // guards current_ (the pointer, not the table)
  std::shared_ptr<T> current_;
  T staged_;
  static inline thread_local const T* pinned_ = nullptr;
};

// Publishes a staged table when a load returns, on every path (a failed load publishes
// what it read, as the tables have always held what was read before the failure).
template <typename T>
class PublishOnReturn {
 public:
  explicit PublishOnReturn(Published<T>& table) : table_(table) {}
  PublishOnReturn(const PublishOnReturn&) = delete;
  PublishOnReturn& operator=(const PublishOnReturn&) = delete;
  ~PublishOnReturn() { table_.PublishStaged(); }

 private:
  Published<T>& table_;
};

// The configuration of one connection: pins every published table on this thread from
// construction to destruction. Tables a reload replaced meanwhile live on until then.
class PinnedConfiguration {
 public:
  PinnedConfiguration();
  ~PinnedConfiguration();
  PinnedConfiguration(const PinnedConfiguration&) = delete;
  PinnedConfiguration& operator=(const PinnedConfiguration&) = delete;

  static constexpr size_t kMaxTables = 8;

  // False once any table was published after this pin was taken: the next request of the
  // connection is to read the new tables (a reload that removes a user or a mapping takes
  // effect for connections that stay open too).
  bool IsCurrent() const;

 private:
  friend class AdoptedConfiguration;
  std::array<std::shared_ptr<const void>, kMaxTables> held_;
  uint32_t version_ = 0;
};

// Another thread serving one request of a connection: pins that connection's tables on
// this thread from construction to destruction. The connection's own pin keeps them alive.
class AdoptedConfiguration {
 public:
  explicit AdoptedConfiguration(const PinnedConfiguration& configuration);
  ~AdoptedConfiguration();
  AdoptedConfiguration(const AdoptedConfiguration&) = delete;
  AdoptedConfiguration& operator=(const AdoptedConfiguration&) = delete;
};

}  // namespace olb
