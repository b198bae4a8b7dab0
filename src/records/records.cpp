/*
 * Holds the race and lap records as byte images in memory, loads them from their files and writes
 * them back whole, together with two text reports built from the race table. Records change
 * through ryRecordsMerge, which takes better race times from a high-scores message, and through
 * ryRecordsRaceFinished, which also ranks the room, adds points and sends both to every member. A
 * failed write only sets a bit in unsaved, and the next save writes that file again from memory.
 */
#include "records/records.h"

#include <cstdio>
#include <cstring>

#include "chat/infochat.h"
#include "clients/client.h"
#include "game/game.h"
#include "net/message.h"
#include "core/bytes.h"
#include "core/files.h"
#include "records/stats.h"

static_assert(HighScoresMsg::races == RACE_COUNT);

uint8_t raceRecords[RACE_RECORDS_SIZE];
uint8_t lapRecords[LAP_RECORDS_SIZE];

// Indexed by the vehicle byte; entries come in equal pairs, matching the model index vehicle / 2
// used for lap entries, and each is padded to ten characters.
const char* const vehicleNames[VEHICLE_COUNT] = {
    "Pickup    ", "Pickup    ", "VBL       ", "VBL       ", "Willys    ", "Willys    ", "F1        ",
    "F1        ", "WRC       ", "WRC       ", "Buggy     ", "Buggy     ", "Tiger     ", "Tiger     ",
    "Sherman   ", "Sherman   ", "Bulldozer ", "Bulldozer ", "Taxi      ", "Taxi      ", "Combi     ",
    "Combi     ", "Transport ", "Transport ", "ToothMobil", "ToothMobil", "Trakthor  ", "Trakthor  "};

namespace {
// Files whose last write failed: written again at the next save, from the
// tables in memory, which keep the records all the same.
enum : uint8_t { UNSAVED_RACES = 1, UNSAVED_LAPS = 2, UNSAVED_REPORTS = 4 };
// Holds the bits of the enum above: a failed write sets its bit, and a successful one clears it.
uint8_t unsaved = 0;

void saveImage(const char* fileName, const uint8_t* image, uint32_t size, uint8_t bit) {
    if (ryWriteFileAtomic(fileName, image, size))
        unsaved = static_cast<uint8_t>(unsaved & ~bit);
    else
        unsaved |= bit;
}

// A file that cannot be opened as a regular file leaves the table as it was.
void loadImage(const char* fileName, uint8_t* image, uint32_t size) {
    FILE* f = nullptr;
    if (ryFilesOpenRegular(fileName, &f) != ContentOpen::Ok) return;
    size_t got = fread(image, 1, size, f);
    (void)got;  // a short file fills the table's beginning
    fclose(f);
}

// A field that fills its whole width without a terminator prints as its
// field and no further.
void fieldText(char* out, size_t outSize, const uint8_t* field, size_t width) {
    size_t n = strnlen(reinterpret_cast<const char*>(field), width);
    // Cut again to the output buffer, which keeps one byte for the terminator; a 16-byte holder
    // with no zero needs 17 bytes.
    if (n >= outSize) n = outSize - 1;
    std::memcpy(out, field, n);
    out[n] = 0;
}

// Appends one formatted report line ending in CR LF; false when it did not fit.
bool appendLine(char* report, size_t size, size_t* used, const char* line) {
    size_t n = strlen(line);
    // The line plus CR LF must fit; the report is not zero-terminated, and its length is passed
    // instead.
    if (*used + n + 2 > size) return false;
    std::memcpy(report + *used, line, n);
    report[*used + n] = '\r';
    report[*used + n + 1] = '\n';
    *used += n + 2;
    return true;
}
}  // namespace

void ryRecordsReset() {
    unsaved = 0;
    std::memset(raceRecords, 0, sizeof raceRecords);
    std::memset(lapRecords, 0, sizeof lapRecords);
}

void ryRecordsLoad() {
    // Zeroed first so that a short or missing race file leaves the rest of the table empty.
    std::memset(raceRecords, 0, sizeof raceRecords);
    loadImage(RACE_RECORDS_FILE, raceRecords, RACE_RECORDS_SIZE);
    loadImage(LAP_RECORDS_FILE, lapRecords, LAP_RECORDS_SIZE);
}

void ryRecordsTimeText(char* out, uint32_t size, uint32_t ms) {
    // Minutes, seconds, hundredths: 83456 ms gives 1, 83 % 60 = 23 and 8345 % 100 = 45, so
    // "1:23:45".
    snprintf(out, size, "%d:%02d:%02d", static_cast<int>(ms / 60000u), static_cast<int>((ms / 1000u) % 60u),
             static_cast<int>((ms / 10u) % 100u));
}

const char* ryRecordsVehicleName(uint32_t index) { return index < VEHICLE_COUNT ? vehicleNames[index] : "?         "; }

int ryWriteFileAtomic(const char* fileName, const void* bytes, uint32_t length) {
    int error = ryFilesWriteDurable(fileName, bytes, length);
    if (error != 0) ryStatsFileWriteFailed(fileName, error);
    // Returns 1 on success and 0 on failure, after the failure has been counted by file name and
    // error.
    return error == 0;
}

void ryRecordsSaveAll(int refresh) {
    saveImage(RACE_RECORDS_FILE, raceRecords, RACE_RECORDS_SIZE, UNSAVED_RACES);
    saveImage(LAP_RECORDS_FILE, lapRecords, LAP_RECORDS_SIZE, UNSAVED_LAPS);

    char report[4096];
    char line[256], time[32], holder[17], note[11];
    size_t used = 0;
    for (int r = 0; r < RACE_COUNT; ++r) {
        ryRecordsTimeText(time, sizeof time, ryLoad32(raceRecords, raceBestTimeAt(r)));
        fieldText(holder, sizeof holder, raceRecords + raceHolderAt(r), 16);
        fieldText(note, sizeof note, raceRecords + raceNoteAt(r), 10);
        snprintf(line, sizeof line, "RACE %d : %s on %s : '%s' (%s)", r + 1, time,
                 ryRecordsVehicleName(raceRecords[raceVehicleAt(r)]), holder, note);
        // A line that does not fit is left out of the report, and the file is still written.
        appendLine(report, sizeof report, &used, line);
    }
    bool reportsWritten = ryWriteFileAtomic(HIGH_SCORES_TEXT_FILE, report, static_cast<uint32_t>(used));

    used = 0;
    appendLine(report, sizeof report, &used, "NORMAL MODE");
    for (int r = 0; r < RACE_COUNT; ++r) {
        // Races 5 to 8 go under the second heading, numbered 1 to 4 again.
        if (r == 4) {
            appendLine(report, sizeof report, &used, " ");
            appendLine(report, sizeof report, &used, "REVERSE MODE");
        }
        ryRecordsTimeText(time, sizeof time, ryLoad32(raceRecords, raceBestTimeAt(r)));
        fieldText(holder, sizeof holder, raceRecords + raceHolderAt(r), 16);
        snprintf(line, sizeof line, "Race %d : %s by '%s' on %s", r < 4 ? r + 1 : r - 3, time, holder,
                 ryRecordsVehicleName(raceRecords[raceVehicleAt(r)]));
        appendLine(report, sizeof report, &used, line);
    }
    int written = ryWriteFileAtomic(HIGH_SCORES_CHAT_FILE, report, static_cast<uint32_t>(used));
    // The reports bit clears only when both text files were written.
    if (reportsWritten && written)
        unsaved = static_cast<uint8_t>(unsaved & ~UNSAVED_REPORTS);
    else
        unsaved |= UNSAVED_REPORTS;
    // The high-scores info room is refreshed only after its chat file was written.
    if (refresh && written) ryInfoChatRefresh(HIGH_SCORES_ROOM_ID);
}

void ryRecordsMerge(const uint8_t* msg) {
    bool changed = false;
    for (int r = 0; r < RACE_COUNT; ++r) {
        uint32_t t = ryLoad32(msg, HighScoresMsg::bestTimeAt(static_cast<size_t>(r)));
        uint32_t best = ryLoad32(raceRecords, raceBestTimeAt(r));
        // A zero time in the message means no entry. A zero best means none yet, so any non-zero
        // time takes its place.
        if (t == 0 || (best != 0 && t >= best)) continue;
        ryStore32(raceRecords, raceBestTimeAt(r), t);
        stats.raceRecords++;
        raceRecords[raceVehicleAt(r)] = msg[HighScoresMsg::vehicleAt(r)];
        std::memcpy(raceRecords + raceHolderAt(r), msg + HighScoresMsg::holderAt(r), MSG_NAME_SIZE);
        // The message's one note goes to every race it improved.
        std::memcpy(raceRecords + raceNoteAt(r), msg + HighScoresMsg::note, HighScoresMsg::noteSize);
        changed = true;
    }
    if (changed) ryRecordsSaveAll(1);
}

void ryRecordsRaceFinished(GameRoom* room) {
    const int trackNumber = room->raceSettings[3] & 0x7F;
    // Bit 0x08 of raceSettings[1] puts the lap record at trackMode 4 to 7 instead of 0 to 3.
    const int trackMode = trackNumber + ((room->raceSettings[1] & 0x08) ? 4 : 0);
    const int n = room->memberCount;
    bool lapRecordFell = false;
    uint32_t ranks = 0;
    for (int k = 0; k < n; ++k) {
        Client* member = room->members[k];
        const RaceResult& mine = room->results[k];
        // Vehicle bytes come in pairs per model, as in vehicleNames.
        const int model = room->vehicle[k] / 2;
        // Track numbers above 3 and vehicles above 27 have no lap entry.
        if (mine.bestLap != 0 && trackNumber <= 3 && model < VEHICLE_MODELS) {
            uint8_t* entry = lapRecords + lapEntryAt(trackMode, model);
            uint32_t record = ryLoad32(entry, LAP_TIME);
            if (record == 0 || mine.bestLap < record) {
                ryStore32(entry, LAP_TIME, mine.bestLap);
                stats.lapRecords++;
                ryCopyName(reinterpret_cast<char*>(entry + LAP_HOLDER), 16, member->header.name, 16);
                char time[32];
                ryRecordsTimeText(time, sizeof time, mine.bestLap);
                uint8_t text[ChatTextMsg::maxLength] = {};
                int length = snprintf(reinterpret_cast<char*>(text + ChatTextMsg::text), ChatTextMsg::maxTextSize,
                                      "Congratulation ! You've made a new BEST LAP !!! %s", time);
                uint16_t total = ryTextMsgLength(static_cast<size_t>(length));
                ryMsgSetHeader(text, MSG_CHAT_TEXT, total, member->header.id);
                ryClientSend(member, text);
                lapRecordFell = true;
            }
        }
        // A finisher is behind each finisher with a lower time. A non-finisher, with raceTime 0,
        // is behind each member with more progressA + progressB, finished or not.
        int rank = 1;
        for (int j = 0; j < n; ++j) {
            if (j == k) continue;
            const RaceResult& other = room->results[j];
            if (mine.raceTime != 0) {
                if (other.raceTime != 0 && other.raceTime < mine.raceTime) ++rank;
            } else if (other.progressA + other.progressB > mine.progressA + mine.progressB) {
                ++rank;
            }
        }
        // One byte per member, with member k in bits 8k to 8k + 7; with times 70000 and 65000 ms
        // the ranks are 2 and 1, packed as 0x0102.
        ranks |= static_cast<uint32_t>(rank) << (8 * k);
    }
    for (int k = 0; k < n; ++k) ryClientSendStandard(room->members[k], MSG_RACE_RANK, ranks);
    uint32_t points = 0;
    for (int k = 0; k < n; ++k) {
        int rank = static_cast<int>((ranks >> (8 * k)) & 0xFF);
        // Rank 1 adds 3 points and rank 4 adds none; in the example above, the members gain 2 and
        // 3.
        room->points[k] = static_cast<uint8_t>(room->points[k] + 4 - rank);
        points |= static_cast<uint32_t>(room->points[k]) << (8 * k);
    }
    for (int k = 0; k < n; ++k) ryClientSendStandard(room->members[k], MSG_POINTS, points);
    // Files are written only when a lap record fell.
    if (!lapRecordFell) return;
    // A race-record file or report that could not be written before goes
    // with this save.
    if (unsaved & ~UNSAVED_LAPS)
        ryRecordsSaveAll(1);
    else
        saveImage(LAP_RECORDS_FILE, lapRecords, LAP_RECORDS_SIZE, UNSAVED_LAPS);
}
