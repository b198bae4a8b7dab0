// Race records and lap records, their two fixed-size files and two text
// reports; ranks, points and lap records at the end of each race.
#pragma once
#include <cstdint>

struct GameRoom;

constexpr const char* RACE_RECORDS_FILE = "ZubServer.hs";
constexpr const char* LAP_RECORDS_FILE = "ZubServer.lap";
constexpr const char* HIGH_SCORES_TEXT_FILE = "ZubHighScores.txt";
constexpr const char* HIGH_SCORES_CHAT_FILE = "ZubHighScores.cht";

constexpr int RACE_COUNT = 8;
constexpr int TRACK_MODES = 8;
constexpr int VEHICLE_MODELS = 14;
constexpr int VEHICLE_COUNT = 28;
constexpr uint32_t RACE_RECORDS_SIZE = 248;
constexpr uint32_t LAP_RECORDS_SIZE = 2240;
constexpr uint32_t LAP_ENTRY_SIZE = 20;

// The tables are kept as their file images; fields are read and written at
// their offsets.
extern uint8_t raceRecords[RACE_RECORDS_SIZE];
extern uint8_t lapRecords[LAP_RECORDS_SIZE];
extern const char* const vehicleNames[VEHICLE_COUNT];

// Offsets in the race-record image, race r = 0..7.
constexpr uint32_t raceBestTimeAt(int r) { return 4u * static_cast<uint32_t>(r); }
constexpr uint32_t raceHolderAt(int r) { return 32u + 16u * static_cast<uint32_t>(r); }
constexpr uint32_t raceVehicleAt(int r) { return 160u + static_cast<uint32_t>(r); }
constexpr uint32_t raceNoteAt(int r) { return 168u + 10u * static_cast<uint32_t>(r); }
// Offset of the lap entry of track-mode t and model m, and the fields within
// an entry: the lap time and the 16-byte name of its holder.
constexpr uint32_t lapEntryAt(int t, int m) { return LAP_ENTRY_SIZE * static_cast<uint32_t>(t * VEHICLE_MODELS + m); }
constexpr uint32_t LAP_TIME = 0;
constexpr uint32_t LAP_HOLDER = 4;
static_assert(LAP_HOLDER + 16 == LAP_ENTRY_SIZE);

void ryRecordsReset();
void ryRecordsLoad();
void ryRecordsMerge(const uint8_t* msg);
void ryRecordsRaceFinished(GameRoom* room);
void ryRecordsSaveAll(int refresh);
// "%d:%02d:%02d": minutes, seconds, hundredths.
void ryRecordsTimeText(char* out, uint32_t size, uint32_t ms);
// The ten-character name of a vehicle index; "?" padded to ten when unknown.
const char* ryRecordsVehicleName(uint32_t index);
// Writes a whole file durably (ryFilesWriteDurable): a crash or a power cut
// leaves the old file or the new one. 1 on success; 0 on failure, which is
// logged with the file's name and the error and counted
// (stats.fileWriteFailures). A record file that failed is written again at
// the next save of the records.
int ryWriteFileAtomic(const char* fileName, const void* bytes, uint32_t length);
