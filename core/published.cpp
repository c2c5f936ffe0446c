// The list of published configuration tables and the per-connection pin over all of them.
#include "core/published.h"

namespace olb {
namespace {

struct PinnableList {
  std::array<PinnableTable*, PinnedConfiguration::kMaxTables> tables = {};
  size_t count = 0;
};

// Filled during static initialisation, read-only afterwards.
PinnableList& Pinnables() {
  static PinnableList list;
  return list;
}

}  // namespace

void RegisterPinnableTable(PinnableTable* table) {
  PinnableList& list = Pinnables();
  // More tables than kMaxTables is a build fault; such a table would simply not be pinned.
  if (list.count < list.tables.size()) list.tables[list.count++] = table;
}

PinnedConfiguration::PinnedConfiguration() {
  PinnableList& list = Pinnables();
  for (size_t i = 0; i < list.count; ++i) held_[i] = list.tables[i]->PinCurrent();
}

PinnedConfiguration::~PinnedConfiguration() {
  PinnableList& list = Pinnables();
  for (size_t i = 0; i < list.count; ++i) list.tables[i]->Unpin();
}

AdoptedConfiguration::AdoptedConfiguration(const PinnedConfiguration& configuration) {
  PinnableList& list = Pinnables();
  for (size_t i = 0; i < list.count; ++i) list.tables[i]->PinHeld(configuration.held_[i].get());
}

AdoptedConfiguration::~AdoptedConfiguration() {
  PinnableList& list = Pinnables();
  for (size_t i = 0; i < list.count; ++i) list.tables[i]->Unpin();
}

}  // namespace olb
