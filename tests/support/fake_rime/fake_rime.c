#include "fake_rime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include <rime_api.h>

#define EXPORT __declspec(dllexport)

static FakeRimeScenario scenario = {0, 0, -1, 1, 1, NULL, NULL, 0, {NULL}, NULL, 0, 0};
static FakeRimeCounts counts;
static RimeApi table;
static RimeCandidate* menu;
static char (*generated)[16];
/* initialize calls not yet matched by a finished finalize */
static volatile LONG live;
static volatile LONG finalizing;

static void copy_text(char* to, size_t size, const char* from)
{
  snprintf(to, size, "%s", from ? from : "(null)");
}

static void fake_setup(RimeTraits* traits)
{
  (void)traits;
  ++counts.setup;
  ++counts.setupEver;
}
static void fake_initialize(RimeTraits* traits)
{
  ++counts.initialize;
  if (InterlockedIncrement(&live) > 1 || finalizing) ++counts.overlaps;
  counts.traitsDataSize = traits->data_size;
  copy_text(counts.sharedDir, sizeof counts.sharedDir, traits->shared_data_dir);
  copy_text(counts.userDir, sizeof counts.userDir, traits->user_data_dir);
  copy_text(counts.prebuiltDir, sizeof counts.prebuiltDir, traits->prebuilt_data_dir);
  copy_text(counts.distributionVersion, sizeof counts.distributionVersion, traits->distribution_version);
  copy_text(counts.appName, sizeof counts.appName, traits->app_name);
  counts.minLogLevel = traits->min_log_level;
}
static void fake_finalize(void)
{
  InterlockedExchange(&finalizing, 1);
  if (scenario.finalizeDelayMs > 0) Sleep((DWORD)scenario.finalizeDelayMs);
  ++counts.finalize;
  InterlockedDecrement(&live);
  InterlockedExchange(&finalizing, 0);
}
static RimeSessionId fake_create_session(void) { ++counts.createSession; return 42; }
static Bool fake_destroy_session(RimeSessionId s) { (void)s; ++counts.destroySession; return True; }
static Bool fake_select_schema(RimeSessionId s, const char* id)
{
  (void)s;
  (void)id;
  ++counts.selectSchema;
  return scenario.selectSchemaResult;
}
static void fake_set_option(RimeSessionId s, const char* option, Bool value)
{
  (void)s;
  (void)option;
  (void)value;
  ++counts.setOption;
}
static Bool fake_process_key(RimeSessionId s, int code, int mask)
{
  (void)s;
  (void)code;
  ++counts.processKey;
  counts.lastMask = mask;
  return scenario.processResult;
}
static void fake_clear_composition(RimeSessionId s) { (void)s; ++counts.clearComposition; }
static Bool fake_get_commit(RimeSessionId s, RimeCommit* commit)
{
  (void)s;
  ++counts.getCommit;
  if (!scenario.commit) return False;
  commit->text = (char*)scenario.commit;
  return True;
}
static Bool fake_free_commit(RimeCommit* commit) { commit->text = NULL; ++counts.freeCommit; return True; }
static Bool fake_get_context(RimeSessionId s, RimeContext* context)
{
  (void)s;
  ++counts.getContext;
  int n = scenario.numCandidates;
  free(menu);
  free(generated);
  menu = NULL;
  generated = NULL;
  if (n > 0) {
    menu = calloc((size_t)n, sizeof *menu);
    generated = calloc((size_t)n, sizeof *generated);
    for (int i = 0; i < n; ++i) {
      if (i < 8 && scenario.candidates[i]) {
        menu[i].text = (char*)scenario.candidates[i];
      } else {
        snprintf(generated[i], sizeof generated[i], "c%d", i);
        menu[i].text = generated[i];
      }
    }
  }
  context->composition.preedit = (char*)scenario.preedit;
  context->menu.page_size = 5;
  context->menu.page_no = 2;
  context->menu.is_last_page = False;
  context->menu.highlighted_candidate_index = 1;
  context->menu.num_candidates = n;
  context->menu.candidates = menu;
  return True;
}
static Bool fake_free_context(RimeContext* context) { (void)context; ++counts.freeContext; return True; }
static const char* fake_get_input(RimeSessionId s) { (void)s; return scenario.input; }
static size_t fake_get_caret_pos(RimeSessionId s) { (void)s; return scenario.caret; }
/* Every schema has data: its configuration names it. */
static char opened_schema[64];
static Bool fake_schema_open(const char* id, RimeConfig* config)
{
  snprintf(opened_schema, sizeof opened_schema, "%s", id ? id : "");
  config->ptr = opened_schema;
  return True;
}
static Bool fake_config_close(RimeConfig* config) { config->ptr = NULL; return True; }
static Bool fake_config_get_string(RimeConfig* config, const char* key, char* value, size_t size)
{
  if (!config->ptr || strcmp(key, "schema/schema_id") != 0 || size == 0) return False;
  snprintf(value, size, "%s", (const char*)config->ptr);
  return True;
}

/* A program run as a child process takes the table's shape from its environment:
 * WENDRAKE_FAKE_RIME_NULL_TABLE (any value), WENDRAKE_FAKE_RIME_DATA_SIZE and
 * WENDRAKE_FAKE_RIME_NULL_OFFSET (decimal). */
static int environment_number(const char* name, int* value)
{
  char text[32];
  DWORD n = GetEnvironmentVariableA(name, text, sizeof text);
  if (n == 0 || n >= sizeof text) return 0;
  *value = atoi(text);
  return 1;
}
static int forced_data_size = -1; /* from the environment; 0 is a table of no entries */
static void apply_environment(void)
{
  int value;
  if (environment_number("WENDRAKE_FAKE_RIME_NULL_TABLE", &value)) scenario.nullTable = 1;
  if (environment_number("WENDRAKE_FAKE_RIME_DATA_SIZE", &value)) forced_data_size = value;
  if (environment_number("WENDRAKE_FAKE_RIME_NULL_OFFSET", &value)) scenario.nullOffset = value;
}

EXPORT RimeApi* rime_get_api(void)
{
  apply_environment();
  if (scenario.nullTable) return NULL;
  memset(&table, 0, sizeof table);
  table.setup = fake_setup;
  table.initialize = fake_initialize;
  table.finalize = fake_finalize;
  table.create_session = fake_create_session;
  table.destroy_session = fake_destroy_session;
  table.select_schema = fake_select_schema;
  table.set_option = fake_set_option;
  table.process_key = fake_process_key;
  table.clear_composition = fake_clear_composition;
  table.get_commit = fake_get_commit;
  table.free_commit = fake_free_commit;
  table.get_context = fake_get_context;
  table.free_context = fake_free_context;
  table.get_input = fake_get_input;
  table.get_caret_pos = fake_get_caret_pos;
  table.schema_open = fake_schema_open;
  table.config_close = fake_config_close;
  table.config_get_string = fake_config_get_string;
  if (scenario.nullOffset >= 0 && (size_t)scenario.nullOffset + sizeof(void*) <= sizeof table)
    memset((char*)&table + scenario.nullOffset, 0, sizeof(void*));
  table.data_size = scenario.dataSize ? scenario.dataSize : (int)(sizeof table - sizeof(int));
  if (forced_data_size >= 0) table.data_size = forced_data_size;
  return &table;
}

EXPORT void fake_rime_set(const FakeRimeScenario* next) { scenario = *next; }
EXPORT void fake_rime_counts(FakeRimeCounts* out) { *out = counts; }
EXPORT void fake_rime_reset_counts(void)
{
  int ever = counts.setupEver;
  memset(&counts, 0, sizeof counts);
  counts.setupEver = ever;
}
EXPORT int fake_rime_finalizing(void) { return finalizing != 0; }
