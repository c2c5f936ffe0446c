/*
 * Holds one process-wide table, copied in when set and handed out by reference.
 */
#include "http/generators.h"

namespace olb {
namespace {

ContentGenerators installed;

}  // namespace

void SetContentGenerators(const ContentGenerators& generators) { installed = generators; }

const ContentGenerators& InstalledContentGenerators() { return installed; }

}  // namespace olb
