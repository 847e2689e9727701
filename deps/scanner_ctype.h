/* Forced into every grammar source compile (cmake/PelnarDeps.cmake).
 *
 * External scanners pass the lexer's lookahead, a full code point, to the C
 * character-class functions. The <ctype.h> ones are defined only for EOF and
 * 0..255: glibc indexes a 384-entry table with the value, so a code point
 * above U+00FF reads far outside it and can kill the process. Every
 * classification and case mapping is replaced here by a range-checked one:
 * outside its domain a class test is false and a case mapping returns its
 * argument. The <wctype.h> ones get the same guard for values outside
 * Unicode, so no grammar depends on how the C library treats them. */
#ifndef PELNAR_SCANNER_CTYPE_H
#define PELNAR_SCANNER_CTYPE_H

#ifndef __cplusplus

#include <ctype.h>
#include <wctype.h>

#define PELNAR_NARROW_CLASS(name)                                                      \
  static inline int pelnar_##name(long c) { return c >= 0 && c <= 255 && (name)((int)c); }
#define PELNAR_WIDE_CLASS(name)                                                        \
  static inline int pelnar_##name(long c) { return c >= 0 && c <= 0x10FFFF && (name)((wint_t)c); }

PELNAR_NARROW_CLASS(isalnum)
PELNAR_NARROW_CLASS(isalpha)
PELNAR_NARROW_CLASS(isblank)
PELNAR_NARROW_CLASS(iscntrl)
PELNAR_NARROW_CLASS(isdigit)
PELNAR_NARROW_CLASS(isgraph)
PELNAR_NARROW_CLASS(islower)
PELNAR_NARROW_CLASS(isprint)
PELNAR_NARROW_CLASS(ispunct)
PELNAR_NARROW_CLASS(isspace)
PELNAR_NARROW_CLASS(isupper)
PELNAR_NARROW_CLASS(isxdigit)
PELNAR_WIDE_CLASS(iswalnum)
PELNAR_WIDE_CLASS(iswalpha)
PELNAR_WIDE_CLASS(iswblank)
PELNAR_WIDE_CLASS(iswcntrl)
PELNAR_WIDE_CLASS(iswdigit)
PELNAR_WIDE_CLASS(iswgraph)
PELNAR_WIDE_CLASS(iswlower)
PELNAR_WIDE_CLASS(iswprint)
PELNAR_WIDE_CLASS(iswpunct)
PELNAR_WIDE_CLASS(iswspace)
PELNAR_WIDE_CLASS(iswupper)
PELNAR_WIDE_CLASS(iswxdigit)

static inline long pelnar_tolower(long c) { return c >= 0 && c <= 255 ? (tolower)((int)c) : c; }
static inline long pelnar_toupper(long c) { return c >= 0 && c <= 255 ? (toupper)((int)c) : c; }
static inline long pelnar_towlower(long c) { return c >= 0 && c <= 0x10FFFF ? (long)(towlower)((wint_t)c) : c; }
static inline long pelnar_towupper(long c) { return c >= 0 && c <= 0x10FFFF ? (long)(towupper)((wint_t)c) : c; }

#undef PELNAR_NARROW_CLASS
#undef PELNAR_WIDE_CLASS

#undef isalnum
#undef isalpha
#undef isblank
#undef iscntrl
#undef isdigit
#undef isgraph
#undef islower
#undef isprint
#undef ispunct
#undef isspace
#undef isupper
#undef isxdigit
#undef iswalnum
#undef iswalpha
#undef iswblank
#undef iswcntrl
#undef iswdigit
#undef iswgraph
#undef iswlower
#undef iswprint
#undef iswpunct
#undef iswspace
#undef iswupper
#undef iswxdigit
#undef tolower
#undef toupper
#undef towlower
#undef towupper

#define isalnum(c) pelnar_isalnum((long)(c))
#define isalpha(c) pelnar_isalpha((long)(c))
#define isblank(c) pelnar_isblank((long)(c))
#define iscntrl(c) pelnar_iscntrl((long)(c))
#define isdigit(c) pelnar_isdigit((long)(c))
#define isgraph(c) pelnar_isgraph((long)(c))
#define islower(c) pelnar_islower((long)(c))
#define isprint(c) pelnar_isprint((long)(c))
#define ispunct(c) pelnar_ispunct((long)(c))
#define isspace(c) pelnar_isspace((long)(c))
#define isupper(c) pelnar_isupper((long)(c))
#define isxdigit(c) pelnar_isxdigit((long)(c))
#define iswalnum(c) pelnar_iswalnum((long)(c))
#define iswalpha(c) pelnar_iswalpha((long)(c))
#define iswblank(c) pelnar_iswblank((long)(c))
#define iswcntrl(c) pelnar_iswcntrl((long)(c))
#define iswdigit(c) pelnar_iswdigit((long)(c))
#define iswgraph(c) pelnar_iswgraph((long)(c))
#define iswlower(c) pelnar_iswlower((long)(c))
#define iswprint(c) pelnar_iswprint((long)(c))
#define iswpunct(c) pelnar_iswpunct((long)(c))
#define iswspace(c) pelnar_iswspace((long)(c))
#define iswupper(c) pelnar_iswupper((long)(c))
#define iswxdigit(c) pelnar_iswxdigit((long)(c))
#define tolower(c) pelnar_tolower((long)(c))
#define toupper(c) pelnar_toupper((long)(c))
#define towlower(c) pelnar_towlower((long)(c))
#define towupper(c) pelnar_towupper((long)(c))

#endif /* __cplusplus */
#endif /* PELNAR_SCANNER_CTYPE_H */
