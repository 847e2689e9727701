/* Marks and seeks for external scanners that remember, within one parse,
 * what a lookahead over a long run of text found (cmake/PelnarDeps.cmake
 * builds scanner_seek.c into pelnar_grammars; the patched scanners under
 * deps/patches/ include this header).
 *
 * A scanner that decides a token by looking past a run (comment lines,
 * blank lines, raw text) and is called again at each step inside that run
 * would read the rest of the run every time: quadratic in the run. It can
 * instead record where its lookahead ended and what it found, and on a
 * later call from inside the run move the lexer straight to that mark.
 * The move is a seek, not a shortcut: the lexer ends at the same position
 * with the same token bounds, so the token's lookahead extent (which decides
 * what an edit invalidates in an incremental parse) is what a character by
 * character scan would have left.
 *
 * A record is valid for one parse only. The runtime creates the scanner's
 * payload at the start of each parse and destroys it at the end, and the
 * text does not change within a parse, so a record kept in the payload
 * never outlives the text it describes. */
#ifndef PELNAR_SCANNER_SEEK_H
#define PELNAR_SCANNER_SEEK_H

#include <stdbool.h>
#include <stdint.h>

struct TSLexer;

typedef struct {
  uint32_t bytes;
  uint32_t row;
  uint32_t column;
} PelnarScanMark;

/* The lexer's current position (the lookahead character's offset). */
PelnarScanMark pelnar_scan_mark(const struct TSLexer *lexer);

/* Moves the lexer forward to `mark`, a position an earlier call of this
 * parse reached by advancing from here, leaving it as that advance would
 * have: with `skip`, the token starts at `mark` (every character in between
 * skipped); without, the token start stays. The token end, the result
 * symbol and whether the column was asked for are kept. A mark at or before
 * the current position leaves the lexer where it is. */
void pelnar_scan_seek(struct TSLexer *lexer, PelnarScanMark mark, bool skip);

/* The record of one scan over whitespace and comments, for scanners whose
 * loop is "skip whitespace; at a comment, pass it and go on; else stop".
 * A later scan starting inside one of the whitespace spans the recorded scan
 * went through (not inside a comment it passed) reads exactly what the
 * recorded one read from there, so it can seek to `end` and take `result`.
 * `last_comment` is the start of the last comment passed that the scanner
 * notes (UINT32_MAX: none), so a scan from `at` passed one iff
 * at <= last_comment. */
typedef struct {
  bool valid;
  int result;
  PelnarScanMark end;
  uint32_t last_comment;
  uint32_t *spans; /* start, end of each whitespace span, in order */
  uint32_t span_count;
  uint32_t span_capacity;
} PelnarSpaceRun;

/* Whether a scan starting at `at` is one the record answers. */
bool pelnar_space_run_covers(const PelnarSpaceRun *run, uint32_t at);
/* Starts recording a new scan (the previous record is dropped). */
void pelnar_space_run_begin(PelnarSpaceRun *run);
/* Adds the whitespace span [start, end] the scan went through. */
void pelnar_space_run_span(PelnarSpaceRun *run, uint32_t start, uint32_t end);
/* Completes the record: where the scan stopped and what it returned. */
void pelnar_space_run_finish(PelnarSpaceRun *run, PelnarScanMark end, int result);
void pelnar_space_run_free(PelnarSpaceRun *run);

/* Counts `units` of the scanner's own work into the parse's work count
 * (ts_parser_work_units): steps over its state that the count of characters
 * advanced over does not see, such as a tag stack the scanner rebuilds from
 * its serialized state before each call and searches. The scan itself is
 * not changed. */
void pelnar_scan_charge(struct TSLexer *lexer, uint32_t units);

#endif
