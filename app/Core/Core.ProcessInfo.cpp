/*
 * Default FindEnded asks each handle in turn, one flag per handle.
 */
#include "Core.ProcessInfo.h"

void TProcessInfoProvider::FindEnded(std::span<const TProcessHandle* const> Handles, std::vector<bool>& Ended) {
  Ended.assign(Handles.size(), false);
  for (size_t i = 0; i < Handles.size(); ++i)
    Ended[i] = Handles[i]->HasEnded();
}
