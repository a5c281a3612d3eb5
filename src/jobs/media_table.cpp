#include "jobs/media_table.h"

#include <algorithm>
#include <cstdint>

#include "platform/process_end.h"
#include "console/screen_control.h"
#include "platform/bytes.h"
#include "scsi/commands.h"
#include "scsi/failure_words.h"
#include "scsi/manager.h"
#include "state/records.h"
#include "state/settings.h"

namespace orv7::jobs {

// Area 1 of the 640 MB medium is at block 28: the areas of every medium are
// 512,000 bytes apart (area 2 - area 1 = 250 blocks of 2048 bytes), and both
// disk jobs must agree on where the image is.
const std::array<Medium, 4> media_table = {{
    {0x3CB, "Media[ 128MB ]", 512, {100, 1100, 246717, 247717}},
    {0x6CF, "Media[ 230MB ]", 512, {100, 1100, 444216, 445216}},
    {0xFE4, "Media[ 540MB ]", 512, {100, 1100, 1039391, 1040391}},
    {0x4BC, "Media[ 640MB ]", 2048, {28, 278, 309821, 310071}},
}};

uint64_t area_room(const Medium& medium) {
    uint64_t room = UINT64_MAX;
    for (std::size_t i = 0; i + 1 < medium.area_start.size(); ++i)
        room = std::min(room, uint64_t(medium.area_start[i + 1] - medium.area_start[i]) * medium.block_length);
    return room;
}

const Medium* detect_medium(state::Run& run) {
    const uint32_t last_lba = platform::read_be32(run.image_buffer, 0);
    // Bits 8-19 of the last LBA are enough to tell the supported media apart.
    const uint16_t detection = uint16_t((last_lba >> 8) & 0xFFF);
    run.detected_medium = 0;
    for (std::size_t i = 0; i < media_table.size(); ++i) {
        if (media_table[i].detection == detection) {
            run.detected_medium = uint16_t(i + 1);
            return &media_table[i];
        }
    }
    return nullptr;
}

namespace {

// What the target answered, when it gave no medium the jobs can use.
[[noreturn]] void end_on_medium(Job& job, const char* tag) {
    if (const scsi::Manager* manager = job.aspi.manager.get()) {
        const scsi::Tally& tally = manager->tally();
        const hosts::AdapterLine* adapter = manager->table().adapter(tally.last.adapter);
        platform::end_with_reason(platform::msg_media_not_supported, tag,
                                  scsi::medium_in_words(tally.last, tally.sense,
                                                        adapter ? adapter->backend : "no backend",
                                                        platform::read_be32(job.run.image_buffer, 0),
                                                        platform::read_be32(job.run.image_buffer, 4)));
    }
    platform::exit_message(platform::msg_media_not_supported, tag);
}

}  // namespace

const Medium& find_medium(Job& job, const char* tag) {
    // A READ CAPACITY that failed left no capacity to judge by: whatever
    // the buffer held before is no answer.
    if (scsi::read_capacity(job.aspi, job.run.settings.scsi_id) != 0) end_on_medium(job, tag);
    const Medium* medium = detect_medium(job.run);
    if (!medium) end_on_medium(job, tag);
    console::set_color(console::red);
    console::text(medium->label);
    return *medium;
}

}  // namespace orv7::jobs
