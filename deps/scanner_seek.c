/* See scanner_seek.h. Compiled against the runtime's own lexer header, so
 * the layout used here is the runtime's. */
#include "alloc.h"
#include "lexer.h"

#include "scanner_seek.h"

PelnarScanMark pelnar_scan_mark(const TSLexer *lexer) {
  const Lexer *self = (const Lexer *)lexer;
  PelnarScanMark mark = {self->current_position.bytes, self->current_position.extent.row,
                         self->current_position.extent.column};
  return mark;
}

void pelnar_scan_seek(TSLexer *lexer, PelnarScanMark mark, bool skip) {
  Lexer *self = (Lexer *)lexer;
  if (mark.bytes <= self->current_position.bytes) return;
  /* ts_lexer_start overwrites the token bounds, the result symbol and the column flag, so they are
     saved before the move and put back after it. With skip the token start is left as
     ts_lexer_start sets it, which is the mark. */
  const Length token_start = self->token_start_position;
  const Length token_end = self->token_end_position;
  const TSSymbol result_symbol = self->data.result_symbol;
  const bool did_get_column = self->did_get_column;
  Length to = {mark.bytes, {mark.row, mark.column}};
  ts_lexer_reset(self, to);
  ts_lexer_start(self);
  if (!skip) self->token_start_position = token_start;
  self->token_end_position = token_end;
  self->data.result_symbol = result_symbol;
  self->did_get_column = did_get_column;
}

bool pelnar_space_run_covers(const PelnarSpaceRun *run, uint32_t at) {
  if (!run->valid || run->span_count == 0) return false;
  /* The last span starting at or before `at`. */
  uint32_t lo = 0, hi = run->span_count;
  /* This relies on spans being added in ascending order. With spans [0,4] and [10,12], at = 11
     ends on the second and is covered, while at = 7 ends on the first and fails because 7 > 4.
     Ends are inclusive, so 4 is covered. */
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (run->spans[2 * mid] <= at) lo = mid; else hi = mid;
  }
  return run->spans[2 * lo] <= at && at <= run->spans[2 * lo + 1];
}

/* The buffer and its capacity are kept for reuse. The record answers nothing until
   pelnar_space_run_finish sets valid, so a scan abandoned halfway is never taken as a result. */
void pelnar_space_run_begin(PelnarSpaceRun *run) {
  run->valid = false;
  run->span_count = 0;
  run->last_comment = UINT32_MAX;
}

void pelnar_space_run_span(PelnarSpaceRun *run, uint32_t start, uint32_t end) {
  if (run->span_count == run->span_capacity) {
    uint32_t capacity = run->span_capacity ? 2 * run->span_capacity : 16;
    /* Each span takes two uint32_t, so the first growth makes room for 16 spans, or 128 bytes. */
    run->spans = ts_realloc(run->spans, 2 * sizeof(uint32_t) * capacity);
    run->span_capacity = capacity;
  }
  run->spans[2 * run->span_count] = start;
  run->spans[2 * run->span_count + 1] = end;
  run->span_count++;
}

void pelnar_space_run_finish(PelnarSpaceRun *run, PelnarScanMark end, int result) {
  run->valid = true;
  run->end = end;
  run->result = result;
}

void pelnar_space_run_free(PelnarSpaceRun *run) {
  ts_free(run->spans);
  run->spans = NULL;
  run->span_count = run->span_capacity = 0;
  run->valid = false;
}

void pelnar_scan_charge(TSLexer *lexer, uint32_t units) { ((Lexer *)lexer)->scanner_work += units; }
