#pragma once

// What the input method and the runtime check rely on in librime's C interface, in one place: the
// layouts the build's rime_api.h must have, which entries a versioned table holds, how a versioned
// structure is prepared, the schema that the package ships, and the owner that hands a commit or a
// context back to librime.

#include <cstddef>

#include <rime_api.h>

namespace wendrake::ime::detail {

// The x64 layouts of librime 1.8 that rime.dll publishes.
static_assert(sizeof(RimeTraits) - sizeof(int) == 92);
static_assert(sizeof(RimeCommit) - sizeof(int) == 12);
static_assert(sizeof(RimeContext) - sizeof(int) == 84);

// The shipped schema.
inline constexpr char kRimeSchema[] = "quivelin_pinyin";

// librime's rule for a versioned table (its data_size counts the bytes after data_size), tightened to
// the whole member: a table whose size ends inside a pointer does not hold it.
template <typename Member>
bool RimeTableHolds(RimeApi const* api, Member RimeApi::*member) noexcept {
  auto const offset = static_cast<size_t>(reinterpret_cast<char const*>(&(api->*member)) -
                                          reinterpret_cast<char const*>(api));
  return api->data_size >= 0 && offset + sizeof(Member) <= sizeof(api->data_size) + static_cast<size_t>(api->data_size);
}

// The table holds the entry and it is set.
template <typename Member>
bool RimeHasEntry(RimeApi const* api, Member RimeApi::*member) noexcept {
  return RimeTableHolds(api, member) && api->*member != nullptr;
}

// The table holds every one of the entries and each is set.
template <typename... Members>
bool RimeHasEntries(RimeApi const* api, Members RimeApi::*... members) noexcept {
  return (RimeHasEntry(api, members) && ...);
}

// A zeroed versioned structure whose data_size says how much of it this build knows (RIME_STRUCT_INIT).
template <typename Versioned>
Versioned RimeStruct() noexcept {
  Versioned value{};
  value.data_size = static_cast<int>(sizeof(Versioned) - sizeof(value.data_size));
  return value;
}

// Hands a commit or a context that librime filled back to it when the scope ends, also when copying
// from it throws.
template <typename Result>
class RimeResult {
 public:
  RimeResult(Result& result, Bool (*release)(Result*)) noexcept : result_(result), release_(release) {}
  ~RimeResult() { release_(&result_); }
  RimeResult(RimeResult const&) = delete;
  RimeResult& operator=(RimeResult const&) = delete;

 private:
  Result& result_;
  Bool (*release_)(Result*);
};

}  // namespace wendrake::ime::detail
