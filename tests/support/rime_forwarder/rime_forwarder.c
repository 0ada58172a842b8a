/*
 * rime.dll for Windows programs run under Wine: a Winelib DLL that hands out
 * a RimeApi table of Windows-ABI thunks over Debian's native librime.
 * Test harness only, never shipped.
 *
 * The layouts of rime_api.h are the same under LLP64 and LP64 (it has no
 * `long` members), so structures pass through unchanged; only the calling
 * convention differs, and the data folders in RimeTraits are Windows paths
 * that librime must see as Unix paths.
 */
#include <stdlib.h>
#include <string.h>

#include <windef.h>
#include <winbase.h>
#include <winnls.h>

#include <rime_api.h>

#define THUNK __attribute__((ms_abi))

static RimeApi* native;

/* Unix copies of the traits' folders; librime keeps its own copies after
 * setup and initialize, these live until the next call replaces them. */
enum { kShared, kUser, kPrebuilt, kStaging, kLog, kPathCount };
static char* unix_paths[kPathCount];

/* A Windows path in UTF-8 (mixed separators allowed) as a malloc'd Unix path,
 * null for a null input; an empty string stays empty. */
static char* to_unix(const char* path)
{
  if (!path) return NULL;
  if (!*path) return strdup("");
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, NULL, 0);
  if (n <= 0) return NULL;
  WCHAR* wide = malloc(sizeof(WCHAR) * (size_t)n);
  if (!wide) return NULL;
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, n);
  char* converted = wine_get_unix_file_name(wide);
  free(wide);
  if (!converted) return NULL;
  char* copy = strdup(converted);
  HeapFree(GetProcessHeap(), 0, converted);
  return copy;
}

static void replace_path(int index, const char* windows_path, const char** member)
{
  free(unix_paths[index]);
  unix_paths[index] = to_unix(windows_path);
  *member = unix_paths[index];
}

/* A copy of the caller's traits with the folders converted. Only the members
 * the caller's data_size covers are read. */
static RimeTraits convert_traits(const RimeTraits* in)
{
  RimeTraits out;
  memset(&out, 0, sizeof out);
  if (!in) return out;
  size_t size = sizeof(int) + (size_t)(in->data_size > 0 ? in->data_size : 0);
  if (size > sizeof out) size = sizeof out;
  memcpy(&out, in, size);
  out.data_size = (int)(size - sizeof(int));
  if (RIME_STRUCT_HAS_MEMBER(out, out.shared_data_dir))
    replace_path(kShared, out.shared_data_dir, &out.shared_data_dir);
  if (RIME_STRUCT_HAS_MEMBER(out, out.user_data_dir))
    replace_path(kUser, out.user_data_dir, &out.user_data_dir);
  if (RIME_STRUCT_HAS_MEMBER(out, out.log_dir) && out.log_dir && *out.log_dir)
    replace_path(kLog, out.log_dir, &out.log_dir);
  if (RIME_STRUCT_HAS_MEMBER(out, out.prebuilt_data_dir) && out.prebuilt_data_dir)
    replace_path(kPrebuilt, out.prebuilt_data_dir, &out.prebuilt_data_dir);
  if (RIME_STRUCT_HAS_MEMBER(out, out.staging_dir) && out.staging_dir)
    replace_path(kStaging, out.staging_dir, &out.staging_dir);
  return out;
}

static THUNK void thunk_setup(RimeTraits* traits)
{
  RimeTraits unix_traits = convert_traits(traits);
  native->setup(traits ? &unix_traits : NULL);
}

static THUNK void thunk_initialize(RimeTraits* traits)
{
  RimeTraits unix_traits = convert_traits(traits);
  native->initialize(traits ? &unix_traits : NULL);
}

static THUNK void thunk_finalize(void) { native->finalize(); }
static THUNK RimeSessionId thunk_create_session(void) { return native->create_session(); }
static THUNK Bool thunk_find_session(RimeSessionId s) { return native->find_session(s); }
static THUNK Bool thunk_destroy_session(RimeSessionId s) { return native->destroy_session(s); }
static THUNK Bool thunk_process_key(RimeSessionId s, int code, int mask)
{
  return native->process_key(s, code, mask);
}
static THUNK Bool thunk_commit_composition(RimeSessionId s) { return native->commit_composition(s); }
static THUNK void thunk_clear_composition(RimeSessionId s) { native->clear_composition(s); }
static THUNK Bool thunk_get_commit(RimeSessionId s, RimeCommit* c) { return native->get_commit(s, c); }
static THUNK Bool thunk_free_commit(RimeCommit* c) { return native->free_commit(c); }
static THUNK Bool thunk_get_context(RimeSessionId s, RimeContext* c) { return native->get_context(s, c); }
static THUNK Bool thunk_free_context(RimeContext* c) { return native->free_context(c); }
static THUNK Bool thunk_get_status(RimeSessionId s, RimeStatus* st) { return native->get_status(s, st); }
static THUNK Bool thunk_free_status(RimeStatus* st) { return native->free_status(st); }
static THUNK void thunk_set_option(RimeSessionId s, const char* option, Bool value)
{
  native->set_option(s, option, value);
}
static THUNK Bool thunk_get_option(RimeSessionId s, const char* option)
{
  return native->get_option(s, option);
}
static THUNK Bool thunk_get_current_schema(RimeSessionId s, char* id, size_t size)
{
  return native->get_current_schema(s, id, size);
}
static THUNK Bool thunk_select_schema(RimeSessionId s, const char* id)
{
  return native->select_schema(s, id);
}
static THUNK const char* thunk_get_input(RimeSessionId s) { return native->get_input(s); }
static THUNK size_t thunk_get_caret_pos(RimeSessionId s) { return native->get_caret_pos(s); }
static THUNK Bool thunk_select_candidate(RimeSessionId s, size_t index)
{
  return native->select_candidate(s, index);
}
static THUNK Bool thunk_select_candidate_on_current_page(RimeSessionId s, size_t index)
{
  return native->select_candidate_on_current_page(s, index);
}
static THUNK const char* thunk_get_version(void) { return native->get_version(); }
static THUNK Bool thunk_schema_open(const char* id, RimeConfig* config) { return native->schema_open(id, config); }
static THUNK Bool thunk_config_close(RimeConfig* config) { return native->config_close(config); }
static THUNK Bool thunk_config_get_string(RimeConfig* config, const char* key, char* value, size_t size)
{
  return native->config_get_string(config, key, value, size);
}

/* The table keeps librime's size; entries without a thunk stay null, which
 * callers check before use. Thunks are stored through a generic function
 * pointer: their type differs from the member's only in the ABI attribute,
 * and the Windows caller calls them with that ABI. */
typedef void (*AnyFunction)(void);
#define SET(member, thunk) \
  do { AnyFunction f = (AnyFunction)(thunk); memcpy(&table.member, &f, sizeof f); } while (0)

static RimeApi table;

THUNK RimeApi* forwarder_rime_get_api(void)
{
  if (table.data_size) return &table;
  native = rime_get_api();
  if (!native) return NULL;
  memset(&table, 0, sizeof table);
  SET(setup, thunk_setup);
  SET(initialize, thunk_initialize);
  SET(finalize, thunk_finalize);
  SET(create_session, thunk_create_session);
  SET(find_session, thunk_find_session);
  SET(destroy_session, thunk_destroy_session);
  SET(process_key, thunk_process_key);
  SET(commit_composition, thunk_commit_composition);
  SET(clear_composition, thunk_clear_composition);
  SET(get_commit, thunk_get_commit);
  SET(free_commit, thunk_free_commit);
  SET(get_context, thunk_get_context);
  SET(free_context, thunk_free_context);
  SET(get_status, thunk_get_status);
  SET(free_status, thunk_free_status);
  SET(set_option, thunk_set_option);
  SET(get_option, thunk_get_option);
  SET(get_current_schema, thunk_get_current_schema);
  SET(select_schema, thunk_select_schema);
  SET(get_input, thunk_get_input);
  SET(get_caret_pos, thunk_get_caret_pos);
  SET(select_candidate, thunk_select_candidate);
  SET(select_candidate_on_current_page, thunk_select_candidate_on_current_page);
  SET(get_version, thunk_get_version);
  SET(schema_open, thunk_schema_open);
  SET(config_close, thunk_config_close);
  SET(config_get_string, thunk_config_get_string);
  table.data_size = (int)(sizeof table - sizeof table.data_size);
  return &table;
}
