/*
 * tolva_log.h - the library's one way to log (private, not installed).
 */
#ifndef TOLVA_LOG_H
#define TOLVA_LOG_H

#include "tolva/tb_host.h"

/* Expands __FILE__ and __LINE__ where it is used, so each message names the
 * line that logged it; every message of the library begins "[libtolva] ". */
#define tolva_log(r, fmt, ...) \
    tb_log_rerror(__FILE__, __LINE__, TB_LOG_ERR | TB_LOG_NOERRNO, (r), "[libtolva] " fmt, ##__VA_ARGS__)

#endif /* TOLVA_LOG_H */
