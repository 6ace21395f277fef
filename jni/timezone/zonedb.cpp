// Zone database reader: opening and checking the file, decoding its numbers
// and strings in place from the mapping, and the point-in-zone lookup.
//
// Every read is bounded by db->length, the bytes before the digest, so a
// damaged file gives a shorter answer and never a read outside the mapping.
// The single-precision steps of the lookup are written one operation per
// expression and this file is built with -ffp-contract=off, so that each step
// is rounded on its own and host and device compute the same answers.

#include "timezone/zonedb.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "timezone/zonedb_format.h"

// ---------------------------------------------------------------------------
// Conversions shared with the fallback zones.

int32_t ZDSaturateToInt32(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return INT32_MAX;
    if (value <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int64_t ZDSaturateToInt64(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775808.0f) return INT64_MAX;
    if (value <= -9223372036854775808.0f) return INT64_MIN;
    return static_cast<int64_t>(value);
}

float ZDScale(uint8_t precision) {
    return static_cast<float>(static_cast<int32_t>(1) << (precision - 1));
}

int32_t ZDLatitudeToUnits(float latitude, float scale) {
    const float fraction = latitude / 90.0f;
    const float units = fraction * scale;
    return ZDSaturateToInt32(units);
}

int32_t ZDLongitudeToUnits(float longitude, float scale) {
    const float fraction = longitude / 180.0f;
    const float units = fraction * scale;
    return ZDSaturateToInt32(units);
}

namespace {

// ---------------------------------------------------------------------------
// Numbers.

// Reads the variable-length number starting at `position`: 7 bits per byte,
// least significant group first, bit 7 set on all bytes but the last. Every
// byte taken lies before db->length. Returns the value and its byte count.
bool ReadNumberAt(const ZDDatabase* db, uint64_t position, uint32_t* value, uint32_t* size) {
    uint32_t result = 0;
    for (uint32_t i = 0; i < kZDMaxNumberBytes; ++i) {
        const uint64_t at = position + i;
        if (at >= static_cast<uint64_t>(db->length)) return false;
        const uint8_t byte = db->mapping[at];
        result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            *value = result;
            *size = i + 1;
            return true;
        }
    }
    return false;  // a sixth byte would not fit in 32 bits
}

// Reads an unsigned number at *position and advances past it.
bool ReadUnsigned(const ZDDatabase* db, uint32_t* position, uint32_t* value) {
    uint32_t size;
    if (!ReadNumberAt(db, *position, value, &size)) return false;
    *position += size;
    return true;
}

// A signed number is a magnitude in the upper 31 bits and a sign in bit 0
// (so -n is stored as 2n + 1 and a stored 1 means 0); not zig-zag.
bool ReadSigned(const ZDDatabase* db, uint32_t* position, int32_t* value) {
    uint32_t raw;
    if (!ReadUnsigned(db, position, &raw)) return false;
    const int32_t magnitude = static_cast<int32_t>(raw >> 1);
    *value = (raw & 1) ? -magnitude : magnitude;
    return true;
}

// ---------------------------------------------------------------------------
// Opening.

const char* SourceFileName() {
    const char* slash = strrchr(__FILE__, '/');
    return slash ? slash + 1 : __FILE__;
}

ZDDatabase* FailOpen(ZDDatabase* db) {
    ZDCloseDatabase(db);
    return nullptr;
}

}  // namespace

char* ZDParseString(const ZDDatabase* db, uint32_t* position) {
    uint32_t number, numberSize;
    if (!ReadNumberAt(db, *position, &number, &numberSize)) return nullptr;
    *position += numberSize;

    const bool isInline = number < kZDFirstReference;
    uint64_t textStart;
    uint32_t textLength;
    if (isInline) {
        textStart = *position;
        textLength = number;
    } else {
        // Header strings are read while metadataOffset is still 0, so their
        // references resolve from the first byte of the file.
        const uint32_t target = db->metadataOffset + (number - kZDFirstReference);
        uint32_t lengthSize;
        if (!ReadNumberAt(db, target, &textLength, &lengthSize)) return nullptr;
        if (textLength > kZDMaxReferencedLength) return nullptr;
        textStart = static_cast<uint64_t>(target) + lengthSize;
    }

    // The text must lie before db->length like every number does. A string
    // whose text would run past the data (into the digest or beyond the end
    // of the file) is refused rather than cut short. The position then stays
    // right after the string's number.
    if (textStart + textLength > static_cast<uint64_t>(db->length)) return nullptr;

    char* copy = static_cast<char*>(malloc(textLength + 1));
    if (copy == nullptr) {
        if (isInline) *position += textLength;
        return nullptr;
    }
    const uint8_t* text = db->mapping + textStart;
    for (uint32_t i = 0; i < textLength; ++i) {
        copy[i] = static_cast<char>(text[i] ^ kZDTextMask);
    }
    copy[textLength] = '\0';
    if (isInline) *position += textLength;
    return copy;
}

ZDDatabase* ZDOpenDatabase(const char* path) {
    ZDDatabase* db = static_cast<ZDDatabase*>(calloc(1, sizeof(ZDDatabase)));
    if (db == nullptr) return nullptr;
    db->fd = -1;

    printf("%s %d , open file : %s \n", SourceFileName(), __LINE__, path ? path : "(null)");
    if (path == nullptr) return FailOpen(db);

    db->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (db->fd < 0) return FailOpen(db);

    const off_t size = lseek(db->fd, 0, SEEK_END);
    if (size < kZDMinFileSize) return FailOpen(db);
    if (lseek(db->fd, 0, SEEK_SET) != 0) return FailOpen(db);

    // The whole file is mapped, digest included, so ZDGetChecksum can be read.
    void* mapping = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, db->fd, 0);
    if (mapping == MAP_FAILED) return FailOpen(db);
    db->mapping = static_cast<const uint8_t*>(mapping);
    db->length = size - kZDDigestSize;
    db->checksum = db->mapping + db->length;

    if (db->length < kZDFixedHeaderSize) return FailOpen(db);
    if (memcmp(db->mapping, kZDMagic, kZDMagicSize) != 0) return FailOpen(db);
    db->tableType = db->mapping[3];
    db->version = db->mapping[4];
    db->precision = db->mapping[5];
    db->fieldCount = db->mapping[6];

    // The coordinate scale 1 << (precision - 1) must be a positive int32.
    if (db->precision < kZDMinPrecision || db->precision > kZDMaxPrecision) return FailOpen(db);

    uint32_t position = kZDFixedHeaderSize;
    if (db->fieldCount > 0) {
        db->fieldNames = static_cast<char**>(calloc(db->fieldCount, sizeof(char*)));
        if (db->fieldNames == nullptr) return FailOpen(db);
        for (uint32_t i = 0; i < db->fieldCount; ++i) {
            db->fieldNames[i] = ZDParseString(db, &position);  // null is kept
        }
    }
    db->notice = ZDParseString(db, &position);
    if (db->notice == nullptr) return FailOpen(db);

    uint32_t indexSize, metadataSize, dataSize;
    if (!ReadUnsigned(db, &position, &indexSize) || !ReadUnsigned(db, &position, &metadataSize) ||
        !ReadUnsigned(db, &position, &dataSize)) {
        return FailOpen(db);
    }
    db->bboxOffset = position;
    db->metadataOffset = position + indexSize;
    db->dataOffset = position + indexSize + metadataSize;

    // The regions must fill the data exactly. The sum is taken without
    // wrapping: sizes that only add up modulo 2^32 would put the regions out
    // of order.
    const uint64_t end = static_cast<uint64_t>(position) + indexSize + metadataSize + dataSize;
    if (end != static_cast<uint64_t>(db->length)) return FailOpen(db);
    return db;
}

void ZDCloseDatabase(ZDDatabase* db) {
    if (db == nullptr) return;
    if (db->fieldNames != nullptr) {
        for (uint32_t i = 0; i < db->fieldCount; ++i) free(db->fieldNames[i]);
        free(db->fieldNames);
    }
    free(db->notice);
    if (db->mapping != nullptr) {
        munmap(const_cast<uint8_t*>(db->mapping), static_cast<size_t>(db->length + kZDDigestSize));
    }
    if (db->fd >= 0) close(db->fd);
    free(db);
}

uint8_t ZDgetDBVersion(const ZDDatabase* db) { return db->version; }
uint8_t ZDGetTableType(const ZDDatabase* db) { return db->tableType; }
const char* ZDGetNotice(const ZDDatabase* db) { return db->notice; }
const uint8_t* ZDGetChecksum(const ZDDatabase* db) { return db->checksum; }
const uint8_t* ZDGetMapping(const ZDDatabase* db) { return db->mapping; }
int32_t ZDGetLength(const ZDDatabase* db) { return static_cast<int32_t>(db->length); }

// ---------------------------------------------------------------------------
// Lookup.

namespace {

struct Vertex {
    int32_t lat;
    int32_t lon;
};

// Coordinates are accumulated with two's-complement wrap-around, as the
// device does, without signed overflow.
int32_t WrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

struct LookupState {
    const ZDDatabase* db;
    int32_t latF;       // the point in units, for the bounding boxes
    int32_t lonF;
    Vertex p;           // the test point: 3 longitude units west of lonF
    bool wantDistance;
    uint64_t best;      // smallest squared distance so far
};

// Records found so far. `records` always has room for one more record, the
// terminator.
struct ResultList {
    ZDResult* records;
    size_t count;
};

// Quadrants around the test point, counted counter-clockwise from north-east.
int Quadrant(Vertex v, Vertex p) {
    if (v.lat >= p.lat) return v.lon >= p.lon ? 0 : 1;
    return v.lon < p.lon ? 2 : 3;
}

// The edge's line as lat = a * lon + b, in single precision.
void EdgeLine(Vertex prev, Vertex cur, float* a, float* b) {
    const float dLat = static_cast<float>(cur.lat) - static_cast<float>(prev.lat);
    const float dLon = static_cast<float>(cur.lon) - static_cast<float>(prev.lon);
    *a = dLat / dLon;
    const float aLon = *a * static_cast<float>(cur.lon);
    *b = static_cast<float>(cur.lat) - aLon;
}

bool Between(int32_t value, int32_t end1, int32_t end2) {
    return end1 <= end2 ? (end1 <= value && value <= end2) : (end2 <= value && value <= end1);
}

// Keeps in state.best the squared distance (latitude units) from the test
// point to the edge prev-cur, when it is smaller.
void UpdateDistance(LookupState* state, Vertex prev, Vertex cur) {
    const float pLat = static_cast<float>(state->p.lat);
    const float pLon = static_cast<float>(state->p.lon);

    // The foot of the perpendicular from the point on the edge's line.
    float footLat, footLon;
    if (cur.lat != prev.lat && cur.lon != prev.lon) {
        float a, b;
        EdgeLine(prev, cur, &a, &b);
        const float aLat = a * pLat;
        const float along = aLat + pLon;
        const float aa = a * a;
        const float denominator = aa + 1.0f;
        const float ab = a * b;
        const float lonNumerator = along - ab;
        footLon = lonNumerator / denominator;
        const float aAlong = a * along;
        const float latNumerator = b + aAlong;
        footLat = latNumerator / denominator;
    } else if (cur.lat == prev.lat && cur.lon != prev.lon) {  // east-west edge
        footLat = static_cast<float>(cur.lat);
        footLon = pLon;
    } else {  // north-south edge, or a repeated vertex
        footLat = pLat;
        footLon = static_cast<float>(prev.lon);
    }

    int64_t dLat, dLon;
    if (Between(ZDSaturateToInt32(footLon), prev.lon, cur.lon) &&
        Between(ZDSaturateToInt32(footLat), prev.lat, cur.lat)) {
        const float footDLat = footLat - pLat;
        const float footDLon = footLon - pLon;
        dLat = ZDSaturateToInt64(footDLat);
        dLon = ZDSaturateToInt64(footDLon);
    } else {  // the foot is off the segment: measure to the current vertex
        dLat = static_cast<int64_t>(cur.lat) - state->p.lat;
        dLon = static_cast<int64_t>(cur.lon) - state->p.lon;
    }
    // A longitude unit is twice a latitude unit, hence the factor 4.
    const uint64_t uLat = static_cast<uint64_t>(dLat);
    const uint64_t uLon = static_cast<uint64_t>(dLon);
    const uint64_t squared = uLat * uLat + 4 * (uLon * uLon);
    if (squared < state->best) state->best = squared;
}

enum class PolygonOutcome { ReadFailed, NoResult, Result };

void MarkOnBorder(LookupState* state) {
    if (state->wantDistance) state->best = 0;
}

// Tests whether the ring of `count` vertices whose first step is at
// `position` holds the test point, by counting quadrant steps around it:
// -4 for a clockwise ring around the point, +4 for a counter-clockwise one.
PolygonOutcome TestPolygon(LookupState* state, uint32_t position, uint32_t count,
                           ZDLookupResult* code) {
    // A ring without vertices has no edge and holds nothing.
    if (count == 0) return PolygonOutcome::NoResult;

    const Vertex p = state->p;
    Vertex cur{0, 0}, prev{0, 0}, first{0, 0};
    int prevQuadrant = 0;
    int32_t winding = 0;
    for (uint32_t i = 0; i <= count; ++i) {
        if (i < count) {
            int32_t stepLat, stepLon;
            if (!ReadSigned(state->db, &position, &stepLat) ||
                !ReadSigned(state->db, &position, &stepLon)) {
                return PolygonOutcome::ReadFailed;
            }
            cur.lat = WrapAdd(cur.lat, stepLat);
            cur.lon = WrapAdd(cur.lon, stepLon);
            if (i == 0) first = cur;
        } else {
            cur = first;  // the closing edge
        }

        if (cur.lat == p.lat && cur.lon == p.lon) {
            *code = ZDLookupResult::OnBorderVertex;
            MarkOnBorder(state);
            return PolygonOutcome::Result;
        }
        const int quadrant = Quadrant(cur, p);
        if (i > 0) {
            if (quadrant == prevQuadrant) {
                // same quadrant: no turn around the point
            } else if (quadrant == (prevQuadrant + 1) % 4) {
                winding += 1;
            } else if ((quadrant + 1) % 4 == prevQuadrant) {
                winding -= 1;
            } else {
                // The edge jumps two quadrants: which way round it passes
                // depends on where it crosses the point's latitude.
                float a, b;
                EdgeLine(prev, cur, &a, &b);
                const float rise = static_cast<float>(p.lat) - b;
                const int32_t crossing = ZDSaturateToInt32(rise / a);
                if (crossing == p.lon) {
                    *code = ZDLookupResult::OnBorderSegment;
                    MarkOnBorder(state);
                    return PolygonOutcome::Result;
                }
                const int32_t turn = p.lon > crossing ? 2 : -2;
                winding += cur.lat < p.lat ? turn : -turn;
            }
            if (state->wantDistance) UpdateDistance(state, prev, cur);
        }
        prev = cur;
        prevQuadrant = quadrant;
    }

    switch (winding) {
        case -4:
            *code = ZDLookupResult::InZone;
            return PolygonOutcome::Result;
        case 0:
            return PolygonOutcome::NoResult;
        case 4:
            *code = ZDLookupResult::InExcludedZone;
            return PolygonOutcome::Result;
        default:
            *code = ZDLookupResult::OnBorderSegment;
            MarkOnBorder(state);
            return PolygonOutcome::Result;
    }
}

// Appends a record, keeping room for the terminator. False when out of memory.
bool AppendResult(ResultList* list, ZDLookupResult code, uint32_t zoneOffset, const ZDDatabase* db) {
    void* grown = realloc(list->records, (list->count + 2) * sizeof(ZDResult));
    if (grown == nullptr) return false;
    list->records = static_cast<ZDResult*>(grown);
    list->records[list->count++] = ZDResult{code, zoneOffset, db->fieldCount, db->fieldNames, nullptr};
    return true;
}

// Scans the index entries from `begin` up to `end` (an entry boundary), with
// the running zone and polygon offsets as they stand at `begin`, and appends
// a record for every polygon that gives a code. Stops at the first entry
// lying wholly north of the point, and at the first sign of damage.
void ScanIndexRange(LookupState* state, uint32_t begin, uint32_t end, uint32_t zoneRun,
                    uint32_t polyRun, ResultList* list) {
    const ZDDatabase* db = state->db;
    uint32_t position = begin;
    while (position < end) {
        if (position >= static_cast<uint64_t>(db->length)) return;
        int32_t minLat, minLon, maxLat, maxLon, zoneStep;
        uint32_t polyStep;
        if (!ReadSigned(db, &position, &minLat) || !ReadSigned(db, &position, &minLon) ||
            !ReadSigned(db, &position, &maxLat) || !ReadSigned(db, &position, &maxLon) ||
            !ReadSigned(db, &position, &zoneStep) || !ReadUnsigned(db, &position, &polyStep)) {
            return;
        }
        if (minLat > state->latF) return;  // sorted by minimum latitude
        zoneRun += static_cast<uint32_t>(zoneStep);
        polyRun += polyStep;

        // Closed box: a point on its edge is inside.
        if (minLon > state->lonF || maxLat < state->latF || maxLon < state->lonF) continue;
        // The zone record and the polygon must lie inside their regions.
        if (static_cast<uint64_t>(db->metadataOffset) + zoneRun >= db->dataOffset) continue;
        if (static_cast<uint64_t>(db->dataOffset) + polyRun >= static_cast<uint64_t>(db->length)) {
            continue;
        }

        uint32_t polygon = db->dataOffset + polyRun;
        uint32_t vertexCount;
        if (!ReadUnsigned(db, &polygon, &vertexCount)) return;
        if (vertexCount > kZDMaxPolygonVertices) return;

        ZDLookupResult code;
        switch (TestPolygon(state, polygon, vertexCount, &code)) {
            case PolygonOutcome::ReadFailed:
                return;
            case PolygonOutcome::NoResult:
                break;
            case PolygonOutcome::Result:
                if (!AppendResult(list, code, zoneRun, db)) return;
                break;
        }
    }
}

// Folds the records of each zone into one: a border code wins, otherwise the
// zone holds the point when its outlines outnumber its excluded areas (or the
// other way round: a lone counter-clockwise outline still counts as in zone).
// Zones that cancel out are dropped. The order of first appearance is kept.
void FoldByZone(ResultList* list) {
    ZDResult* records = list->records;
    for (size_t i = 0; i < list->count; ++i) {
        if (records[i].code == ZDLookupResult::Ignore) continue;
        const uint32_t zone = records[i].zoneOffset;
        int32_t tally = 0;
        bool onBorder = false;
        ZDLookupResult borderCode = ZDLookupResult::Ignore;
        for (size_t j = i; j < list->count; ++j) {
            if (records[j].zoneOffset != zone) continue;
            if (records[j].code == ZDLookupResult::InZone) {
                tally += 1;
            } else if (records[j].code == ZDLookupResult::InExcludedZone) {
                tally -= 1;
            } else {
                onBorder = true;
                borderCode = records[j].code;
            }
            records[j].code = ZDLookupResult::Ignore;
        }
        if (onBorder) {
            records[i].code = borderCode;
        } else if (tally != 0) {
            records[i].code = ZDLookupResult::InZone;
        }
    }

    size_t kept = 0;
    for (size_t i = 0; i < list->count; ++i) {
        if (records[i].code != ZDLookupResult::Ignore) records[kept++] = records[i];
    }
    list->count = kept;
}

// Gives each record its zone's first field value. A database without fields
// has no slot for it, so its records keep values null.
void ReadFirstValues(const ZDDatabase* db, ResultList* list) {
    for (size_t i = 0; i < list->count; ++i) {
        ZDResult* record = &list->records[i];
        if (db->fieldCount == 0) continue;
        record->values = static_cast<char**>(calloc(db->fieldCount, sizeof(char*)));
        if (record->values == nullptr) continue;
        uint32_t position = db->metadataOffset + record->zoneOffset;
        record->values[0] = ZDParseString(db, &position);
    }
}

}  // namespace

ZDResult* ZDLookup(const ZDDatabase* db, float latitude, float longitude, float* safezone) {
    ResultList list{static_cast<ZDResult*>(malloc(sizeof(ZDResult))), 0};
    if (list.records == nullptr) return nullptr;

    const float scale = ZDScale(db->precision);
    LookupState state;
    state.db = db;
    state.latF = ZDLatitudeToUnits(latitude, scale);
    state.lonF = ZDLongitudeToUnits(longitude, scale);
    state.p = Vertex{state.latF, WrapAdd(state.lonF, -3)};
    state.wantDistance = safezone != nullptr;
    state.best = UINT64_MAX;

    if (db->bboxOffset < db->metadataOffset) {
        ScanIndexRange(&state, db->bboxOffset, db->metadataOffset, 0, 0, &list);
    }
    FoldByZone(&list);
    ReadFirstValues(db, &list);
    list.records[list.count] = ZDResult{ZDLookupResult::End, 0, 0, nullptr, nullptr};

    if (safezone != nullptr) {
        const float root = std::sqrt(static_cast<float>(state.best));
        const float degrees = root * 90.0f;
        *safezone = degrees / scale;
    }
    return list.records;
}

void ZDFreeResults(ZDResult* results) {
    if (results == nullptr) return;
    for (ZDResult* record = results; record->code != ZDLookupResult::End; ++record) {
        if (record->values != nullptr) {
            free(record->values[0]);
            free(record->values);
        }
    }
    free(results);
}

const char* ZDLookupResultToString(int32_t code) {
    switch (static_cast<ZDLookupResult>(code)) {
        case ZDLookupResult::Ignore: return "Ignore";
        case ZDLookupResult::End: return "End";
        case ZDLookupResult::ParsingError: return "Parsing error";
        case ZDLookupResult::NotInZone: return "Not in zone";
        case ZDLookupResult::InZone: return "In zone";
        case ZDLookupResult::InExcludedZone: return "In excluded zone";
        case ZDLookupResult::OnBorderVertex: return "Target point is border vertex";
        case ZDLookupResult::OnBorderSegment: return "Target point is on border";
    }
    return "Unknown";
}
