#include "jobs/inspect.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "console/hex.h"
#include "console/screen_control.h"
#include "console/status_panel.h"
#include "header/download_header.h"
#include "header/word_sum.h"
#include "hosts/opcodes.h"
#include "hosts/request_block.h"
#include "image/input_checks.h"
#include "image/srec_reader.h"
#include "image/transfer.h"
#include "jobs/jobs.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/process_end.h"
#include "platform/sha256.h"
#include "scsi/aspi.h"
#include "scsi/manager.h"
#include "state/image_areas.h"

namespace orv7::jobs {

namespace {

// The medium the sink reports to READ CAPACITY: the 128 MB one.  Its area
// room is that of every supported medium.
constexpr uint32_t sink_last_lba = 248826 - 1;
constexpr uint32_t sink_block_length = 512;

// Big-endian words summed across reads of any length.
class WordSummer {
public:
    void add(const uint8_t* p, std::size_t n) {
        if (n == 0) return;
        if (odd_) {
            sum_ += uint32_t(high_) << 8 | p[0];
            ++p;
            --n;
            odd_ = false;
        }
        sum_ += header::word_sum({p, n & ~std::size_t(1)});
        if (n & 1) {
            high_ = p[n - 1];
            odd_ = true;
        }
    }
    uint32_t sum() const { return (sum_ + (odd_ ? uint32_t(high_) << 8 : 0)) & 0xFFFF; }

private:
    uint32_t sum_ = 0;
    uint8_t high_ = 0;
    bool odd_ = false;
};

}  // namespace

JobVerdict judge_job(state::JobType job, const state::RunSettings& settings, const state::FileNames& names,
                     state::ImageBuffer& buffer) {
    std::fill(buffer.begin(), buffer.end(), uint8_t(0));
    state::Run run(settings, names, buffer);
    scsi::Aspi aspi;
    aspi.data = buffer;
    JobVerdict verdict;
    WordSummer data_sum;
    bool data_sent = false;
    // The device that is not there: every command good, nothing kept but
    // the sum of the vector area a vector load sends behind its header.
    aspi.sink = [&](hosts::RequestBlock& srb, std::span<uint8_t> data) {
        const uint32_t length = std::min<uint32_t>(srb.data_length(), uint32_t(data.size()));
        const auto cdb = srb.cdb();
        if (srb.opcode() == hosts::opcode::read_capacity && length >= 8) {
            platform::write_be(data, 0, 4, sink_last_lba);
            platform::write_be(data, 4, 4, sink_block_length);
        } else if (job == state::job_vector_load && srb.opcode() == hosts::opcode::write_buffer && length > 0 &&
                   cdb.size() >= 6) {
            const uint32_t offset = platform::read_be24(cdb, 3);
            if (!(offset == 0 && length == header::header_size)) {
                data_sum.add(data.data(), length);
                data_sent = true;
            }
        }
        srb.set_result(hosts::status_done, hosts::adapter_ok, hosts::target_good);
    };
    console::StatusPanel panel(settings);
    image::Transfer engine(run, aspi, panel);
    const state::JobRow* row = state::job_row(job);
    try {
        entry_point(*row)(engine);
        verdict.takes = true;
    } catch (const platform::ProcessEnd& end) {
        platform::let_ending_signals_through(end);
        verdict.code = end.message;
        verdict.tag = end.tag;
        // The first reason the end carries, as the run would say it first.
        if (!end.said_before.empty()) verdict.reason = end.said_before.front();
        else if (!end.said_after.empty()) verdict.reason = end.said_after.front();
    }
    if (job == state::job_download && (verdict.takes || verdict.code == platform::msg_transfer_sum_abnormal))
        verdict.sent_sum = engine.transfer.sent_sum & 0xFFFF;
    if (data_sent) verdict.data_sum = data_sum.sum();
    return verdict;
}

HeaderFields header_fields(const std::array<uint8_t, 64>& h) {
    namespace field = header::field;
    HeaderFields f;
    const auto* end = std::find(h.begin(), h.end(), uint8_t(0));
    f.text.assign(h.begin(), end);
    f.date.assign(h.begin() + field::date, h.begin() + field::date + field::date_size);
    f.code_id = h[field::code_id];
    f.oem_code.assign(h.begin() + field::oem_code, h.begin() + field::oem_code + 2);
    f.micro_length = platform::read_be24(h, field::micro_length);
    // The model from byte 31 on, without the blanks, line end and NULs around it.
    std::string model(h.begin() + 31, h.end());
    const std::size_t first = model.find_first_not_of(" \r\n\t", 0);
    const std::size_t last = model.find_last_not_of(std::string(" \r\n\t\0", 5));
    f.model = first == std::string::npos || last < first ? std::string() : model.substr(first, last - first + 1);
    if (const std::size_t zero = f.model.find('\0'); zero != std::string::npos) f.model.resize(zero);
    return f;
}

std::string file_sha256(const std::string& name) {
    platform::InputFile input;
    if (!input.open(name)) return {};
    platform::Sha256 digest;
    std::vector<uint8_t> chunk(64 * 1024);
    for (;;) {
        const long n = input.read(chunk.data(), chunk.size());
        if (n < 0) return {};
        if (n == 0) break;
        digest.update(chunk.data(), std::size_t(n));
    }
    return digest.hex();
}

FileFacts file_facts(const std::string& name, const state::RunSettings& s, bool hash) {
    FileFacts facts;
    platform::InputFile input;
    errno = 0;
    if (!input.open(name)) {
        const int error = errno;
        facts.error = input.reason().empty() ? platform::file_reason(name, error) : console::shown_name(name) + ": " + input.reason();
        return facts;
    }
    platform::Sha256 digest;

    const uint64_t image_length = s.rom_size > s.vector_address ? s.rom_size - s.vector_address : 0;
    const uint64_t odc_length =
        std::min<uint64_t>(s.odc_address > s.vector_address ? s.odc_address - s.vector_address : 0, image_length);
    WordSummer odc, whole;
    std::vector<uint8_t> head;
    constexpr std::size_t head_size = 4096;
    // S-record lines: from the file's start, or behind a header.
    enum class Text { undecided, none, from_start, after_header } text = Text::undecided;
    std::string line;
    bool any_record = false, vector_record = false;
    uint64_t lowest = 0, highest = 0;
    // Only a data record's type and address tell the image's extent: its
    // data is the jobs' to judge.
    auto take_line = [&](const char* l, std::size_t n) {
        if (n < 4 || l[0] != 'S' || l[1] < '1' || l[1] > '3') return;
        const int type = l[1] - '0';
        const std::size_t head = std::size_t(type) + 2;   // count and address bytes
        uint8_t field[5];
        if (n < 2 + 2 * head || !console::decode_hex_pairs(l + 2, field, head)) return;
        uint32_t address = 0;
        for (std::size_t i = 1; i < head; ++i) address = address << 8 | field[i];
        if (s.address_shift_mode == 1) address += s.address_shift;
        if (s.address_shift_mode == 2) address -= s.address_shift;
        if (!any_record) {
            facts.srec_type = type;
            lowest = highest = address;
        }
        any_record = true;
        lowest = std::min<uint64_t>(lowest, address);
        highest = std::max<uint64_t>(highest, uint64_t(address) + 15);
        if (address < state::vector_area_end) vector_record = true;
    };

    std::vector<uint8_t> chunk(64 * 1024);
    uint64_t at = 0;
    for (;;) {
        const long n = input.read(chunk.data(), chunk.size());
        if (n < 0) {
            facts.error = platform::file_reason(name, errno);
            return facts;
        }
        if (n == 0) break;
        const uint8_t* p = chunk.data();
        if (hash) digest.update(p, std::size_t(n));
        if (head.size() < head_size) head.insert(head.end(), p, p + std::min<std::size_t>(head_size - head.size(), std::size_t(n)));
        if (text == Text::undecided && (head.size() >= head_size || n < long(chunk.size()))) {
            if (!head.empty() && head[0] == 'D' && head.size() > 64 &&
                image::looks_like_srecord_text({head.data() + 64, head.size() - 64}))
                text = Text::after_header;
            else if (image::looks_like_srecord_text(head))
                text = Text::from_start;
            else
                text = Text::none;
        }
        if (text == Text::from_start || text == Text::after_header) {
            // Lines in place; only one cut by the chunk's end is kept over.
            const uint64_t skip = text == Text::after_header ? 64 : 0;
            const char* q = reinterpret_cast<const char*>(p) + (at < skip ? std::min<uint64_t>(skip - at, uint64_t(n)) : 0);
            const char* const stop = reinterpret_cast<const char*>(p) + n;
            while (q < stop) {
                const char* nl = static_cast<const char*>(std::memchr(q, '\n', std::size_t(stop - q)));
                if (!nl) {
                    line.append(q, stop);
                    break;
                }
                if (line.empty()) {
                    take_line(q, std::size_t(nl - q));
                } else {
                    line.append(q, nl);
                    take_line(line.data(), line.size());
                    line.clear();
                }
                q = nl + 1;
            }
        } else {
            // A binary image's bytes, from offset 64: the ODC part and the whole.
            const uint64_t from = std::max<uint64_t>(at, 64), to = std::min<uint64_t>(at + uint64_t(n), 64 + image_length);
            if (from < to) {
                const uint64_t odc_to = std::min<uint64_t>(to, 64 + odc_length);
                if (from < odc_to) odc.add(p + (from - at), std::size_t(odc_to - from));
                whole.add(p + (from - at), std::size_t(to - from));
            }
        }
        at += uint64_t(n);
    }
    if (!line.empty()) take_line(line.data(), line.size());
    input.close();
    facts.readable = true;
    facts.bytes = at;
    if (hash) facts.sha256 = digest.hex();

    const bool has_header = !head.empty() && head[0] == 'D';
    if (has_header && head.size() >= 64) {
        std::array<uint8_t, 64> h{};
        std::copy_n(head.begin(), 64, h.begin());
        facts.header = header_fields(h);
    }
    const bool upload_header = has_header && head.size() >= 64 && head[header::field::revision] == 'U' &&
                               head[header::field::revision + 1] == 'P';
    if (text == Text::after_header) {
        facts.kind = "download-srec";
    } else if (text == Text::from_start) {
        facts.kind = vector_record ? "vector" : any_record ? "image" : "unknown";
    } else if (upload_header) {
        facts.kind = "image";
    } else if (has_header) {
        facts.kind = "download";
    }
    if (text == Text::after_header || text == Text::from_start) {
        if (any_record) {
            facts.first_address = uint32_t(lowest);
            facts.last_address = uint32_t(std::min<uint64_t>(highest, 0xFFFFFFFFu));
        }
    } else if (has_header && at > 64 && image_length > 0) {
        facts.first_address = s.vector_address;
        facts.last_address = uint32_t(s.vector_address + std::min<uint64_t>(at - 64, image_length) - 1);
        facts.odc_sum = odc.sum();
        facts.image_sum = whole.sum();
    }
    return facts;
}

}  // namespace orv7::jobs
