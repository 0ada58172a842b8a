#pragma once

/* A stand-in rime.dll whose table and answers a test sets, for the paths the
 * real librime cannot be made to take. A child process gets the table's shape
 * from its environment instead (see rime_get_api in fake_rime.c). */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FakeRimeScenario {
  int nullTable;           /* rime_get_api returns null */
  int dataSize;            /* data_size of the table; 0 for the full table */
  int nullOffset;          /* offset of an entry left null, or -1 */
  int selectSchemaResult;
  int processResult;
  const char* commit;      /* null: get_commit fails */
  const char* preedit;
  int numCandidates;       /* reported in the menu */
  const char* candidates[8]; /* texts of the first entries; later ones get "c<i>" */
  const char* input;       /* get_input's answer */
  size_t caret;
  int finalizeDelayMs;      /* finalize sleeps this long */
} FakeRimeScenario;

/* Calls since the last reset; setupEver and the live count are never reset.
 * The folders and values of the traits are those of the last initialize. */
typedef struct FakeRimeCounts {
  int setupEver;
  int setup;
  int initialize;
  int finalize;
  int createSession;
  int destroySession;
  int selectSchema;
  int setOption;
  int processKey;
  int lastMask;
  int clearComposition;
  int getCommit;
  int getContext;
  int freeCommit;
  int freeContext;
  char sharedDir[1024];
  char userDir[1024];
  char prebuiltDir[1024];
  char distributionVersion[64];
  char appName[64];
  int minLogLevel;
  int traitsDataSize;
  int overlaps;            /* initialize while another runtime was live or finalizing */
} FakeRimeCounts;

typedef void (*FakeRimeSetFunction)(const FakeRimeScenario*);
typedef void (*FakeRimeCountsFunction)(FakeRimeCounts*);
typedef void (*FakeRimeResetCountsFunction)(void);
typedef int (*FakeRimeFinalizingFunction)(void);

#ifdef __cplusplus
}
#endif
