/*
 * zelkzone: the offline time-zone lookup of libzelk_servers as a library.
 *
 * Opens a zone database file (memory-mapped, read-only) and answers which
 * zones hold a point, or the fixed-offset Etc/GMT zone of the point's
 * longitude band when none does. Plain C types and C linkage, for C, C++ and
 * the foreign-function interfaces of other languages.
 *
 * Every object returned is released by its own release function. An open
 * database may be looked up from several threads at once; an answer belongs
 * to the thread that asked for it and must be released before its database
 * is closed.
 */
#ifndef ZELKZONE_H
#define ZELKZONE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An open database. */
typedef struct zelkzone_db zelkzone_db;
/* The zones found for one point. */
typedef struct zelkzone_answer zelkzone_answer;

/* How a zone holds the point. */
enum { ZELKZONE_IN_ZONE = 1, ZELKZONE_ON_BORDER_VERTEX = 3, ZELKZONE_ON_BORDER_SEGMENT = 4 };

/* The library's version, "MAJOR.MINOR.PATCH". */
const char* zelkzone_version(void);

/* Opens and checks the structure of a database file (its digest is not
 * checked); NULL when it cannot be opened or is malformed. Each open prints
 * one note line on the diagnostic stream (standard output unless set). */
zelkzone_db* zelkzone_open(const char* path);
/* Releases the database; NULL is ignored. */
void zelkzone_close(zelkzone_db* db);
/* Where the open's note line goes; NULL restores standard output. */
void zelkzone_set_diagnostic_stream(FILE* stream);

/* Header values of an open database. */
uint8_t zelkzone_db_version(const zelkzone_db* db);
uint8_t zelkzone_db_precision(const zelkzone_db* db);
const char* zelkzone_db_notice(const zelkzone_db* db); /* owned by db */

/* The zones holding (latitude, longitude), in degrees, in the order the
 * lookup met them. When safezone is not NULL it receives the distance in
 * degrees to the nearest polygon edge examined (0 on a border). NULL when
 * memory runs out. */
zelkzone_answer* zelkzone_lookup(const zelkzone_db* db, double latitude, double longitude,
                                 float* safezone);
/* Releases an answer; NULL is ignored. */
void zelkzone_answer_free(zelkzone_answer* answer);
/* The number of zones in the answer; 0 when no zone holds the point. */
size_t zelkzone_answer_count(const zelkzone_answer* answer);
/* Zone i's id (its record's first value; owned by the answer; NULL when it
 * cannot be read or i is out of range) and code (ZELKZONE_*; 0 out of
 * range). */
const char* zelkzone_answer_zone(const zelkzone_answer* answer, size_t i);
int32_t zelkzone_answer_code(const zelkzone_answer* answer, size_t i);

/* The Etc/GMT zone of the longitude's 15-degree band, without quote
 * characters ("Etc/GMT+2"), or NULL for a latitude or longitude out of
 * range. A static text. */
const char* zelkzone_fallback_zone(const zelkzone_db* db, double latitude, double longitude);

/* The text of a code ("In zone", ...); "Unknown" for other values. */
const char* zelkzone_code_name(int32_t code);

#ifdef __cplusplus
}
#endif

#endif /* ZELKZONE_H */
