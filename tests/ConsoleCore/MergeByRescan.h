#pragma once

// The straightforward merge: every current entry rescans the reply from its start, and
// every reply entry rescans the remaining current entries. Quadratic; the reference that
// the indexed matcher must agree with, and the baseline of its benchmark.
#include "GUI.TreeData.h"

#include <memory>
#include <span>

namespace qvtest {

template <typename TEntry>
TMergePlan MatchEntriesByRescan(std::span<const TEntry* const> Current,
                                std::span<const std::unique_ptr<TEntry>> Reply) {
  TMergePlan plan;
  std::vector<const TEntry*> remaining;
  for (size_t i = 0; i < Current.size(); ++i) {
    size_t found = 0;
    while (found < Reply.size() && !Current[i]->SameIdentity(*Reply[found]))
      ++found;
    if (found == Reply.size()) {
      plan.Deletions.push_back(i);
      continue;
    }
    plan.Updates.push_back({i, found});
    remaining.push_back(Current[i]);
  }
  for (size_t i = 0; i < Reply.size(); ++i) {
    bool matched = false;
    for (const TEntry* entry : remaining)
      if (entry->SameIdentity(*Reply[i])) {
        matched = true;
        break;
      }
    if (!matched) plan.Additions.push_back(i);
  }
  return plan;
}

} // namespace qvtest
