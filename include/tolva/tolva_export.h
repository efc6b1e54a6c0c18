/*
 * tolva_export.h - marks the operations that libtolva exports.  The library is
 * built with hidden visibility, so only what carries TOLVA_API is visible.
 */
#ifndef TOLVA_EXPORT_H
#define TOLVA_EXPORT_H

#if defined(__GNUC__)
#define TOLVA_API __attribute__((visibility("default")))
#else
#define TOLVA_API
#endif

#endif /* TOLVA_EXPORT_H */
