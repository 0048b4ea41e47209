/*
 * Decides whether a user may command the service. Root always may. Otherwise the account and the
 * group are looked up in the system databases, and the user must have the group as primary group
 * or in the account's group list.
 */
#include "Core.Administrators.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

constexpr size_t InitialBufferSize = 4096;
constexpr size_t MaxBufferSize = 1024 * 1024;
constexpr int InitialGroupCount = 64;
constexpr int MaxGroupCount = 65536;

// Calls Lookup (a getpwuid_r or getgrnam_r) with a buffer that grows while it is too
// small; whether the entry was found.
template <typename TLookup> bool LookUp(std::vector<char>& Buffer, TLookup Lookup) {
  // Sizes run 4096, 8192 and so on up to 1 MiB, nine calls at most. Any answer other than ERANGE
  // ends the loop: 0 means found, any other error means not found.
  for (Buffer.resize(InitialBufferSize); Buffer.size() <= MaxBufferSize; Buffer.resize(Buffer.size() * 2)) {
    const int error = Lookup(Buffer.data(), Buffer.size());
    if (error != ERANGE) return error == 0;
  }
  return false;
}

} // namespace

bool IsServiceAdministrator(uint32_t User, const std::string& Group) {
  // Root needs no lookup and passes even with no such group.
  if (User == 0) return true;
  passwd account{};
  passwd* foundAccount = nullptr;
  std::vector<char> accountText;
  if (!LookUp(accountText,
              [&](char* Buffer, size_t Size) { return getpwuid_r(User, &account, Buffer, Size, &foundAccount); }) ||
      foundAccount == nullptr)
    return false;
  group entry{};
  group* foundGroup = nullptr;
  std::vector<char> groupText;
  if (!LookUp(groupText, [&](char* Buffer,
                             size_t Size) { return getgrnam_r(Group.c_str(), &entry, Buffer, Size, &foundGroup); }) ||
      foundGroup == nullptr)
    return false;
  // The primary group is checked first and costs no group-list call.
  if (account.pw_gid == entry.gr_gid) return true;
  std::vector<gid_t> groups(InitialGroupCount);
  for (;;) {
    int count = static_cast<int>(groups.size());
    // On a negative return, getgrouplist has stored in count the number of groups it needs. The
    // vector is grown to that size and the call retried.
    if (getgrouplist(account.pw_name, account.pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return std::find(groups.begin(), groups.end(), entry.gr_gid) != groups.end();
    }
    // A count that did not grow, or one beyond 65536, would loop forever or allocate without
    // bound, so the user counts as no member.
    if (count <= static_cast<int>(groups.size()) || count > MaxGroupCount) return false;
    groups.resize(static_cast<size_t>(count));
  }
}
