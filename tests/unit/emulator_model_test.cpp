// The device model of the emulated bus, command by command, through its
// backend as the manager and the server reach it: what each answer moves,
// the CDB fields as the devices read them, identity, the media commands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulated_backend.h"
#include "hosts/manager_table.h"
#include "hosts/opcodes.h"
#include "hosts/request_block.h"
#include "support/files.h"
#include "support/request_result.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Sense key, ASC and ASCQ; empty for a command that ended without sense.
using KeyCode = Bytes;
const KeyCode no_sense{};
const KeyCode invalid_field{0x05, 0x24, 0x00};
const KeyCode invalid_opcode{0x05, 0x20, 0x00};
const KeyCode out_of_range{0x05, 0x21, 0x00};

struct Answer {
    Result result;
    uint32_t moved;
    KeyCode sense;
};

constexpr Result good{hosts::status_done, hosts::adapter_ok, hosts::target_good};
constexpr Result check{hosts::status_error, hosts::adapter_ok, hosts::target_check_condition};
constexpr Result overrun{hosts::status_error, hosts::adapter_data_overrun, hosts::target_good};

class Model : public ::testing::Test {
protected:
    fs::path dir;
    std::optional<hosts::ManagerTable> table;
    std::unique_ptr<hosts::Backend> backend;

    void SetUp() override {
        char name[] = "/tmp/orv7-model-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        backend.reset();
        fs::remove_all(dir);
    }

    void use_table(const std::string& text) {
        backend.reset();
        write_table_file(dir / "scsimgr.conf", text);
        table = hosts::read_manager_table(dir / "scsimgr.conf");
        backend = emulator::make_emulated_backend(*table->adapter(0), *table);
    }
    // One command to `target` with `data` as its data area.
    Answer run(int target, const Bytes& cdb, std::span<uint8_t> data) {
        hosts::RequestBlock srb = request_for(0, uint8_t(target), cdb, uint32_t(data.size()));
        // Whatever a request block held before, the backend says what moved.
        srb.set_moved(0xDEADBEEF);
        backend->execute(srb, data, 5s);
        Answer a{result_of(srb), srb.moved(), {}};
        if (srb.target_status() == hosts::target_check_condition)
            a.sense = {uint8_t(srb.sense()[2] & 0x0F), srb.sense()[12], srb.sense()[13]};
        return a;
    }
    Answer run(int target, const Bytes& cdb) { return run(target, cdb, std::span<uint8_t>()); }
};

// Every answer says how many bytes it moved: the device's answer, not the
// initiator's buffer, for data in; what the device took, for data out; no
// byte for a refused command or a fault rule's answer.
TEST_F(Model, EveryAnswerSaysTheBytesItMoved) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7 memory=64K\ntarget 0:5 mo 640\n"
              "fault 0:4 0x28 * status=8\n");
    struct Case {
        const char* name;
        int target;
        Bytes cdb;
        std::size_t buffer;
        Result result;
        uint32_t moved;
    };
    const Case cases[] = {
        {"REQUEST SENSE into a large buffer", 4, {0x03, 0, 0, 0, 252, 0}, 252, good, 18},
        {"REQUEST SENSE, allocation shorter", 4, {0x03, 0, 0, 0, 8, 0}, 252, good, 8},
        {"INQUIRY into a large buffer", 4, {0x12, 0, 0, 0, 0xFF, 0}, 255, good, 36},
        {"READ CAPACITY", 5, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 64, good, 8},
        {"READ(10) of one block into two", 5, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 4096, good, 2048},
        {"READ(10) cut short", 5, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1000, overrun, 1000},
        {"WRITE(10)", 5, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 2048, good, 2048},
        {"WRITE(10) that cannot be supplied", 5, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 2047, overrun, 0},
        {"memory read", 4, {0xF1, 0, 0, 0, 0, 0, 0, 0, 16, 0}, 32, good, 16},
        {"WRITE BUFFER", 4, {0x3B, 5, 0x20, 0, 0, 0, 0, 0, 16, 0}, 16, good, 16},
        {"a refused command", 5, {0x1D, 0, 0, 0, 0, 0}, 64, check, 0},
        {"a fault rule's answer", 4, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, {hosts::status_error, 0, 8}, 0},
        {"out of range", 5, {0x28, 0, 0xFF, 0, 0, 0, 0, 0, 1, 0}, 2048, check, 0},
        {"no device", 9, {0x12, 0, 0, 0, 36, 0}, 64, {hosts::status_no_device, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data(c.buffer, 0xA5);
        const Answer a = run(c.target, c.cdb, data);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.moved, c.moved);
        if (hosts::direction_of(c.cdb[0]) == hosts::Direction::in) {
            // Nothing past the answer was touched.
            EXPECT_EQ(Bytes(data.begin() + std::min<std::size_t>(c.moved, data.size()), data.end()),
                      Bytes(data.size() - std::min<std::size_t>(c.moved, data.size()), 0xA5));
        }
    }
}

}  // namespace
}  // namespace orv7::test
