/*
 * Symbol visibility of the analysis library.  The library is built with
 * hidden visibility; QUIVEN_EXPORT marks the functions of the exported
 * families (quiven_*, jacl_*, tws_*, jlog_*).
 */
#ifndef QUIVEN_EXPORT_H
#define QUIVEN_EXPORT_H

#if defined(__GNUC__)
#define QUIVEN_EXPORT __attribute__((visibility("default")))
#else
#define QUIVEN_EXPORT
#endif

#ifdef __cplusplus
#define QUIVEN_EXTERN_C_BEGIN extern "C" {
#define QUIVEN_EXTERN_C_END }
#else
#define QUIVEN_EXTERN_C_BEGIN
#define QUIVEN_EXTERN_C_END
#endif

#endif /* QUIVEN_EXPORT_H */
