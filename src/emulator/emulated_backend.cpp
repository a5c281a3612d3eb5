// The emulated host adapter: reads the table's words for its targets and
// hands requests to the emulated bus.
#include <algorithm>
#include <system_error>

#include "emulator/emulated_backend.h"
#include "emulator/bus.h"
#include "emulator/mo_drive.h"
#include "emulator/orv7_device.h"

namespace orv7::emulator {

namespace {

using emulator::Geometry;

class EmulatedBackend : public hosts::Backend {
public:
    explicit EmulatedBackend(emulator::Bus bus) : bus_(std::move(bus)) {}
    void execute(hosts::RequestBlock& srb, std::span<uint8_t> data, std::chrono::milliseconds timeout) override {
        bus_.execute(srb, data, timeout);
    }

private:
    emulator::Bus bus_;
};

class Words {
public:
    Words(const hosts::ManagerTable& table, int line) : file_(table.file.string()), line_(line) {}
    [[noreturn]] void fail(const std::string& problem) const { throw hosts::TableError(file_, line_, problem); }

    uint64_t number(const std::string& word, const char* what) const {
        std::size_t i = 0;
        int base = 10;
        if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
            i = 2;
            base = 16;
        }
        if (i == word.size()) fail(std::string(what) + " '" + word + "' is not a number");
        uint64_t v = 0;
        for (; i < word.size(); ++i) {
            const char c = word[i];
            int d = c >= '0' && c <= '9' ? c - '0'
                    : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
            if (d < 0) fail(std::string(what) + " '" + word + "' is not a number");
            if (v > (uint64_t(1) << 48)) fail(std::string(what) + " '" + word + "' is too large");
            v = v * uint64_t(base) + uint64_t(d);
        }
        return v;
    }

    // 128, 230, 540, 640, none, or BLOCKSxLENGTH.
    Geometry medium(const std::string& word) const {
        if (word == "128") return emulator::medium_128;
        if (word == "230") return emulator::medium_230;
        if (word == "540") return emulator::medium_540;
        if (word == "640") return emulator::medium_640;
        if (word == "none") return Geometry{0, 512};
        auto x = word.find('x');
        if (x == std::string::npos || x == 0 || x + 1 == word.size())
            fail("medium '" + word + "' must be 128, 230, 540, 640, none or BLOCKSxLENGTH");
        const uint64_t blocks = number(word.substr(0, x), "block count");
        const uint64_t length = number(word.substr(x + 1), "block length");
        if (blocks == 0 || blocks > (uint64_t(1) << 32))
            fail("block count must be 1 to 4294967296 (the last address has 32 bits)");
        if (length < 256 || length > 65536 || (length & (length - 1)) != 0)
            fail("block length must be a power of two from 256 to 65536");
        if (blocks * length > (uint64_t(1) << 42)) fail("the medium is larger than 4 TiB");
        return Geometry{blocks, uint32_t(length)};
    }

    // 16M, 512K, 1048576, 0x100000.
    uint32_t memory(const std::string& word) const {
        std::string digits = word;
        uint64_t unit = 1;
        for (auto [suffix, factor] : {std::pair<const char*, uint64_t>{"KiB", 1024}, {"MiB", 1 << 20}, {"K", 1024},
                                      {"M", 1 << 20}}) {
            std::string s = suffix;
            if (digits.size() > s.size() && digits.ends_with(s) && digits.find("0x") != 0) {
                digits.resize(digits.size() - s.size());
                unit = factor;
                break;
            }
        }
        // Judged before the unit is applied: a huge count must not wrap
        // around to a small size.
        const uint64_t count = number(digits, "memory size");
        if (count == 0 || count > emulator::default_memory_size / unit)
            fail("memory size '" + word + "' must be 1 byte to 16M (the commands address 24 bits)");
        return uint32_t(count * unit);
    }

private:
    std::string file_;
    int line_;
};

}  // namespace

std::unique_ptr<hosts::Backend> make_emulated_backend(const hosts::AdapterLine& adapter, const hosts::ManagerTable& table) {
    Words adapter_words(table, adapter.line);
    if (adapter.words.size() != 1) adapter_words.fail("expected 'adapter N emulated FOLDER'");
    std::filesystem::path dir = adapter.words[0];
    if (dir.is_relative()) dir = table.dir / dir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec))
        adapter_words.fail("cannot use folder '" + dir.string() + "' for the emulated bus");

    emulator::Bus bus;
    for (const hosts::TargetLine& t : adapter.targets) {
        Words w(table, t.line);
        std::unique_ptr<emulator::Device> device;
        if (t.kind == "orv7") {
            emulator::Orv7Config config;
            config.id = t.id;
            bool memory_seen = false;
            for (const std::string& word : t.words) {
                if (word.starts_with("memory=") && !memory_seen) {
                    config.memory_size = w.memory(word.substr(7));
                    memory_seen = true;
                } else if (word.starts_with("medium=") && !config.medium) {
                    config.medium = w.medium(word.substr(7));
                } else {
                    w.fail("unexpected '" + word + "' (orv7 takes memory=SIZE and medium=MEDIUM, once each)");
                }
            }
            device = std::make_unique<emulator::Orv7Device>(config, dir);
        } else if (t.kind == "mo") {
            if (t.words.size() != 1) w.fail("expected 'target A:T mo 128|230|540|640|none|BLOCKSxLENGTH'");
            device = std::make_unique<emulator::MoDrive>(t.id, w.medium(t.words[0]), dir);
        } else {
            w.fail("an emulated bus holds orv7 and mo targets, not '" + t.kind + "'");
        }
        std::vector<hosts::FaultRule> faults;
        std::copy_if(adapter.faults.begin(), adapter.faults.end(), std::back_inserter(faults),
                     [&](const hosts::FaultRule& f) { return f.target == t.id; });
        std::chrono::microseconds delay{0};
        for (const hosts::DelayRule& d : adapter.delays)
            if (d.target == t.id) delay = d.delay;
        bus.add(t.id, std::move(device), std::move(faults), delay);
    }
    return std::make_unique<EmulatedBackend>(std::move(bus));
}

}  // namespace orv7::emulator
