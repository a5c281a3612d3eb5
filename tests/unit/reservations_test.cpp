// Reservations around a job on the real backends: what is sent before the
// job's first request and at its end, for each answer a device can give,
// through a scripted path (the emulated bus sends neither).
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "hosts/backend.h"
#include "hosts/opcodes.h"
#include "scsi/reservations.h"

namespace orv7::test {
namespace {

using scsi::Reservation;
using Rule = hosts::Backend::ReserveRule;

// Only its reserve rule is asked: the scripted path answers instead of it.
class RuleOnly final : public hosts::Backend {
public:
    explicit RuleOnly(Rule rule) : rule_(rule) {}
    void execute(hosts::RequestBlock&, std::span<uint8_t>, std::chrono::milliseconds) override { FAIL(); }
    hosts::TargetClaim claim(int) override { return {}; }
    std::optional<long> holder(int) override { return std::nullopt; }
    Rule reserve_rule(int) const override { return rule_; }

private:
    Rule rule_;
};

struct Answer {
    uint8_t request = hosts::status_done;
    uint8_t adapter = hosts::adapter_ok;
    uint8_t status = hosts::target_good;
    uint8_t sense_key = 0;   // with CHECK CONDITION: fixed-format sense of this key
};
const Answer good{};
const Answer conflict{hosts::status_error, hosts::adapter_ok, hosts::target_reservation_conflict};
Answer check(uint8_t key) { return {hosts::status_error, hosts::adapter_ok, hosts::target_check_condition, key}; }
const Answer unit_attention = check(0x06);
const Answer illegal_request = check(0x05);
const Answer not_ready = check(0x02);
const Answer lost{hosts::status_done, hosts::adapter_bus_free, hosts::target_good};

// Answers the requests in order from its script and notes their opcodes.
struct ScriptedPath {
    std::deque<Answer> script;
    std::vector<uint8_t> sent;

    scsi::SendRequest send() {
        return [this](hosts::RequestBlock& srb) {
            sent.push_back(srb.opcode());
            ASSERT_FALSE(script.empty()) << "unexpected opcode " << int(srb.opcode());
            const Answer a = script.front();
            script.pop_front();
            srb.set_result(a.request, a.adapter, a.status);
            if (a.sense_key) {
                srb.sense()[0] = 0x70;
                srb.sense()[2] = a.sense_key;
                srb.sense()[7] = 10;
            }
        };
    }
};

hosts::RequestBlock job_request() { return scsi::plain_request(0, 4, hosts::opcode::test_unit_ready); }

constexpr uint8_t reserve = hosts::opcode::reserve6;
constexpr uint8_t release = hosts::opcode::release6;

TEST(Reservations, AroundAJob) {
    struct Case {
        const char* what;
        Rule rule;
        std::vector<Answer> answers;   // to the RESERVEs, then to the RELEASE
        bool job_sent;                  // whether the job's request may go
        std::vector<uint8_t> sent;      // every command of the reservation, in order
        std::optional<std::string> word;   // the record's word after the end
    };
    const Case cases[] = {
        {"reserved and released", Rule::on, {good, good}, true, {reserve, release}, "held"},
        {"a reset's unit attention before the reserve", Rule::on, {unit_attention, good, good}, true,
         {reserve, reserve, release}, "held"},
        {"a reset dropped it before the release", Rule::on, {good, unit_attention}, true, {reserve, release}, "held"},
        {"the release fails", Rule::on, {good, not_ready}, true, {reserve, release}, "left"},
        {"the release's connection is lost", Rule::on, {good, lost}, true, {reserve, release}, "left"},
        {"a device without reservations", Rule::on, {illegal_request}, true, {reserve}, "unsupported"},
        {"another initiator holds it", Rule::on, {conflict}, false, {reserve}, std::nullopt},
        {"the reserve fails otherwise", Rule::on, {not_ready}, false, {reserve}, std::nullopt},
        {"unit attention every time", Rule::on, {unit_attention, unit_attention, unit_attention}, false,
         {reserve, reserve, reserve}, std::nullopt},
        {"no-reserve", Rule::off, {}, true, {}, "off"},
        {"the emulated bus", Rule::none, {}, true, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RuleOnly backend(c.rule);
        ScriptedPath path;
        path.script.assign(c.answers.begin(), c.answers.end());
        scsi::Reservations reservations;
        hosts::RequestBlock job = job_request();
        EXPECT_EQ(reservations.before(backend, job, path.send()), c.job_sent);
        if (!c.job_sent) {
            // The job's request ends as the last RESERVE did.
            EXPECT_EQ(job.target_status(), c.answers.back().status);
            EXPECT_EQ(job.request_status(), c.answers.back().request);
            if (c.answers.back().sense_key) {
                EXPECT_EQ(job.sense()[2], c.answers.back().sense_key);
            }
        }
        // Later requests of the job send no second RESERVE.
        hosts::RequestBlock next = job_request();
        if (c.job_sent) {
            EXPECT_TRUE(reservations.before(backend, next, path.send()));
        }
        reservations.release_all(path.send());
        reservations.release_all(path.send());   // each once
        EXPECT_EQ(path.sent, c.sent);
        EXPECT_TRUE(path.script.empty());
        EXPECT_EQ(scsi::reservation_word(reservations.state(0, 4)), c.word);
    }
}

TEST(Reservations, HeldButNotYetReleasedIsLeftAndConflictIsRememberedPerTarget) {
    RuleOnly backend(Rule::on);
    ScriptedPath path;
    path.script = {good, conflict};
    scsi::Reservations reservations;
    hosts::RequestBlock at4 = job_request();
    ASSERT_TRUE(reservations.before(backend, at4, path.send()));
    // What a signal's record says while the job runs: not released.
    EXPECT_EQ(scsi::reservation_word(reservations.state(0, 4)), "left");
    hosts::RequestBlock at5 = scsi::plain_request(0, 5, hosts::opcode::test_unit_ready);
    EXPECT_FALSE(reservations.before(backend, at5, path.send()));
    EXPECT_EQ(reservations.state(0, 5), Reservation::conflict);
    // A refused target is not asked again, and never released.
    hosts::RequestBlock again = scsi::plain_request(0, 5, hosts::opcode::test_unit_ready);
    EXPECT_FALSE(reservations.before(backend, again, path.send()));
    path.script = {good};
    reservations.release_all(path.send());
    EXPECT_EQ(path.sent, (std::vector<uint8_t>{reserve, reserve, release}));
    EXPECT_EQ(scsi::reservation_word(reservations.state(0, 4)), "held");
}

TEST(Reservations, AFailedReserveIsAskedAgainOnTheNextRequest) {
    RuleOnly backend(Rule::on);
    ScriptedPath path;
    path.script = {lost, good, good};
    scsi::Reservations reservations;
    hosts::RequestBlock first = job_request();
    EXPECT_FALSE(reservations.before(backend, first, path.send()));
    EXPECT_EQ(first.adapter_status(), hosts::adapter_bus_free);
    hosts::RequestBlock second = job_request();
    EXPECT_TRUE(reservations.before(backend, second, path.send()));
    reservations.release_all(path.send());
    EXPECT_EQ(path.sent, (std::vector<uint8_t>{reserve, reserve, release}));
}

}  // namespace
}  // namespace orv7::test
