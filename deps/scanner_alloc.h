/* Forced into every external scanner's compile (deps/grammars/CMakeLists.txt).
 *
 * Scanners allocate their stacks and buffers with the C library's functions
 * (directly, or through their copy of tree_sitter/alloc.h) and never check
 * the answer: under an address-space limit a failed allocation was a null
 * pointer written through. Here every such call goes to the runtime's
 * allocator instead, whose failures the parse handles (the parse stops as
 * out of memory, and the allocation is answered all the same), and whose
 * memory the parse's limits count. */
#ifndef PELNAR_SCANNER_ALLOC_H
#define PELNAR_SCANNER_ALLOC_H

#ifndef __cplusplus

#include <stdlib.h>
#include <string.h>

extern void *(*ts_current_malloc)(size_t);
extern void *(*ts_current_calloc)(size_t, size_t);
extern void *(*ts_current_realloc)(void *, size_t);
extern void (*ts_current_free)(void *);

static inline char *pelnar_scanner_strdup(const char *text) {
  size_t n = strlen(text) + 1;
  char *copy = (char *)ts_current_malloc(n);
  memcpy(copy, text, n);
  return copy;
}

#define malloc(n) ts_current_malloc(n)
#define calloc(count, n) ts_current_calloc(count, n)
#define realloc(p, n) ts_current_realloc(p, n)
#define free(p) ts_current_free(p)
#define strdup(text) pelnar_scanner_strdup(text)

#endif

#endif
