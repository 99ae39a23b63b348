// The 8254 against the data sheet's timing, one table per kind of behaviour. Every script runs
// on a fresh counter set (power-on state); clocks are PIT input clocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "machine/pit8254.h"

using emulated::clock_t64;
using emulated::never;
using emulated::Pit8254;

namespace
{

// One scripted input to the counter set, held as data so that a table row can list a whole script.
// Ports 0 to 2 take count bytes for that counter and port 3 takes control words. Both kinds share
// the port and value fields, and apply() picks the meaning from kind.
struct Op {
    enum Kind { out, gate } kind;
    clock_t64 clock;
    unsigned port;  // 0..3 for out; the counter for gate
    uint8_t value;  // the byte for out; the level for gate
};

// Builds a port write for the tables: out(1000, 3, 0x10) followed by out(1000, 0, 5) programs
// counter 0 for mode 0, LSB only, and gives it a count of 5, both at clock 1000.
Op out(clock_t64 clock, unsigned port, uint8_t value)
{
    return {Op::out, clock, port, value};
}

// Builds a gate change, fixed to counter 2, so a case that needs a gate has to program and watch
// counter 2. The level is stored as 0 or 1 and apply() turns it back into a bool.
Op gate(clock_t64 clock, bool level)
{
    return {Op::gate, clock, 2, static_cast<uint8_t>(level)};
}

// A change of OUT: clock is the first clock at which the new level is seen, and level is the level
// it changes to.
struct Transition {
    clock_t64 clock;
    bool level;
    // Lets EXPECT_EQ compare whole vectors of transitions, so a missing, extra or shifted change
    // fails the case.
    bool operator==(const Transition &) const = default;
};

// GoogleTest uses this when a comparison fails, so a transition prints as "high@1006" instead of
// as raw bytes.
std::ostream &operator<<(std::ostream &os, const Transition &t)
{
    return os << (t.level ? "high@" : "low@") << t.clock;
}

// Passes one op to the counter set at the op's own clock. The counter set is given the time with
// each call, so nothing has to be ticked forward between two ops.
void apply(Pit8254 &pit, const Op &op)
{
    if (op.kind == Op::out) {
        pit.write(op.port, op.value, op.clock);
    } else {
        pit.set_gate(op.port, op.value != 0, op.clock);
    }
}

// Applies a whole script in list order, without sampling anything in between. The tests that only
// ask about the state after the script use this; OutputTest interleaves its ops with samples
// instead.
void run(Pit8254 &pit, const std::vector<Op> &ops)
{
    for (const Op &op : ops) {
        apply(pit, op);
    }
}

// The counting element through the counter latch command, read LSB then MSB (the counter must
// be in access mode 3).
uint16_t latched(Pit8254 &pit, unsigned counter, clock_t64 clock)
{
    // The counter number goes into bits 7-6 and bits 5-4 stay zero, which makes this a latch
    // command: 0x00 for counter 0, 0x80 for counter 2. An earlier latch that is not fully read
    // would make the counter ignore it, so callers must leave no byte pending.
    pit.write(3, static_cast<uint8_t>(counter << 6), clock);
    uint8_t lsb = pit.read(counter, clock);
    uint8_t msb = pit.read(counter, clock);
    // The shift binds tighter than the OR, so the bytes 0x34 and 0x12 give 0x1234.
    return static_cast<uint16_t>(lsb | msb << 8);
}

// --- OUT at exact clocks ------------------------------------------------------------------

struct OutputCase {
    // Also becomes the suffix of the test's name, so it must be unique in the table and hold just
    // letters, digits and underscores.
    const char *name;
    // The counter whose OUT is sampled; the ops may address any port, but just this counter's
    // output is checked.
    unsigned counter;
    // Must not be empty, since the first op's clock starts the window, and must be sorted by
    // clock: the sampling loop applies an op when its clock comes up, so one out of order would
    // hold up itself and all ops behind it.
    std::vector<Op> ops;
    clock_t64 end;                     // OUT is followed from the first op's clock up to here
    bool first_level;                  // OUT after the first clock's ops
    std::vector<Transition> expected;  // every change after the first op's clock
};

// Prints the case by name in test output, where GoogleTest would otherwise dump the bytes of the
// struct.
std::ostream &operator<<(std::ostream &os, const OutputCase &c)
{
    return os << c.name;
}

// Empty fixture: it ties OutputCase to the parameterised test, and each case builds its own
// Pit8254 in the test body.
class OutputTest : public testing::TestWithParam<OutputCase>
{
};

// Samples OUT clock by clock (ops applied at their clocks) and checks, at every clock, that
// the closed-form queries agree with what the samples show until the next op.
TEST_P(OutputTest, ChangesAtExactClocks)
{
    const OutputCase &c = GetParam();
    Pit8254 pit;
    // Index of the first op not applied yet; it moves forward only, alongside the sampling clock.
    size_t next_op = 0;
    clock_t64 start = c.ops.front().clock;
    std::vector<bool> levels;
    // These run parallel to levels: entry i belongs to clock start + i. op_after holds the clock
    // of the first op still to come at that time, which limits how far a prediction made there can
    // be held to account.
    std::vector<clock_t64> predicted_change, predicted_rise, predicted_after, op_after;
    // The end clock is included, so a window from 1000 to 1010 gives 11 samples.
    for (clock_t64 t = start; t <= c.end; ++t) {
        // All ops of one clock are applied before OUT is sampled there. A control word and its
        // count at clock 1000 therefore both precede the first sample, and first_level is the
        // level after the two of them.
        while (next_op < c.ops.size() && c.ops[next_op].clock == t) {
            apply(pit, c.ops[next_op++]);
        }
        levels.push_back(pit.output(c.counter, t));
        predicted_change.push_back(pit.next_output_change(c.counter, t));
        predicted_rise.push_back(pit.next_rising_edge(c.counter, t));
        // The combined query has to agree with the two separate ones at each clock. It also gives
        // the change following the next one, which has no separate query here and is checked
        // against the samples further down.
        Pit8254::OutputAhead ahead = pit.output_and_next_change(c.counter, t);
        EXPECT_EQ(ahead.high, levels.back()) << "output ahead at " << t;
        EXPECT_EQ(ahead.next_change, predicted_change.back()) << "output ahead at " << t;
        predicted_after.push_back(ahead.change_after);
        // With no op left the counter runs undisturbed, so never puts no limit on the predictions
        // other than the end of the window.
        op_after.push_back(next_op < c.ops.size() ? c.ops[next_op].clock : never);
    }

    EXPECT_EQ(levels.front(), c.first_level);
    std::vector<Transition> seen;
    // A change belongs to the first clock with the new level. For mode0_lsb, levels[5] is low at
    // 1005 and levels[6] is high at 1006, which gives {1006, high}.
    for (size_t i = 1; i < levels.size(); ++i) {
        if (levels[i] != levels[i - 1]) {
            seen.push_back({start + i, levels[i]});
        }
    }
    EXPECT_EQ(seen, c.expected);

    // Walking back from the end, the first change, the one after it and the first rise after
    // each clock.
    clock_t64 change = never, after = never, rise = never;
    // The index is unsigned, so it is tested before it is decremented; the body still runs for i =
    // 0 and the loop then ends without wrapping into the body.
    for (size_t i = levels.size(); i-- > 0;) {
        clock_t64 t = start + i;
        // The last sample has no successor, so its three values stay never. Elsewhere a difference
        // between t and t + 1 makes t + 1 the next change as seen from t.
        if (i + 1 < levels.size() && levels[i + 1] != levels[i]) {
            // The old next change has to move to after before change is overwritten. In the mode2
            // case, walking back past 1005 and then 1004 leaves change = 1004 and after = 1005 for
            // the clocks 1000 to 1003.
            after = change;
            change = t + 1;
            // A rise is a change to high; a change to low leaves the later rise in place, as it is
            // still the first one ahead.
            if (levels[i + 1]) {
                rise = t + 1;
            }
        }
        // Only what happens before the next op (and inside the window) is the counter's own.
        clock_t64 horizon = std::min(op_after[i], c.end + 1);
        // Either side lying before the horizon forces the comparison, which catches both a missed
        // change and an invented one. If both lie at or past it, the next op may have altered the
        // outcome: in mode0_rewrite_while_counting the count of 10 points to 1011, but the write
        // at 1005 moves the real change to 1010.
        if (predicted_change[i] < horizon || change < horizon) {
            EXPECT_EQ(predicted_change[i], change) << "next change after " << t;
        }
        // The same rule for rising edges: in the mode3_even case a query at 1003, when OUT is
        // already low, must give the rise at 1005.
        if (predicted_rise[i] < horizon || rise < horizon) {
            EXPECT_EQ(predicted_rise[i], rise) << "next rising edge after " << t;
        }
        // The second change can lie past the horizon while the first lies before it, so it gets a
        // test of its own and is not judged along with the first.
        if (predicted_after[i] < horizon || after < horizon) {
            EXPECT_EQ(predicted_after[i], after) << "change after the next after " << t;
        }
    }
}

// Names for the OUT levels, so that the rows below read as a timing diagram in words.
const bool low = false, high = true;

// Counter 0 (gate tied high) unless the case needs a gate; counter 2's gate starts low.
INSTANTIATE_TEST_SUITE_P(
    Pit8254, OutputTest,
    testing::Values(
        // Mode 0: low from the write, high N + 1 clocks after the count is complete.
        OutputCase{
            "mode0_lsb", 0, {out(1000, 3, 0x10), out(1000, 0, 5)}, 1100, low, {{1006, high}}},
        OutputCase{"mode0_lsb_msb",
                   0,
                   {out(1000, 3, 0x30), out(1000, 0, 0x02), out(1000, 0, 0x01)},
                   1300,
                   low,
                   {{1259, high}}},
        OutputCase{
            "mode0_msb", 0, {out(1000, 3, 0x20), out(1000, 0, 0x01)}, 1300, low, {{1257, high}}},
        OutputCase{"mode0_binary_0",
                   0,
                   {out(1000, 3, 0x30), out(1000, 0, 0), out(1000, 0, 0)},
                   70000,
                   low,
                   {{66537, high}}},
        OutputCase{"mode0_bcd_0",
                   0,
                   {out(1000, 3, 0x31), out(1000, 0, 0), out(1000, 0, 0)},
                   12000,
                   low,
                   {{11001, high}}},
        OutputCase{
            "mode0_bcd_15", 0, {out(1000, 3, 0x11), out(1000, 0, 0x15)}, 1100, low, {{1016, high}}},
        OutputCase{"mode0_msb_completes_the_count",
                   0,
                   {out(1000, 3, 0x30), out(1000, 0, 10), out(1005, 0, 0)},
                   1100,
                   low,
                   {{1016, high}}},
        OutputCase{"mode0_rewrite_while_counting",
                   0,
                   {out(1000, 3, 0x10), out(1000, 0, 10), out(1005, 0, 4)},
                   1100,
                   low,
                   {{1010, high}}},
        OutputCase{"mode0_rewrite_after_terminal_count",
                   0,
                   {out(1000, 3, 0x10), out(1000, 0, 2), out(1010, 0, 3)},
                   1100,
                   low,
                   {{1003, high}, {1010, low}, {1014, high}}},
        OutputCase{"mode0_first_byte_stops_counting",
                   0,
                   {out(1000, 3, 0x30), out(1000, 0, 5), out(1000, 0, 0), out(1003, 0, 5),
                    out(1008, 0, 0)},
                   1100,
                   low,
                   {{1014, high}}},
        OutputCase{"mode0_first_byte_drives_out_low",
                   0,
                   {out(1000, 3, 0x30), out(1000, 0, 2), out(1000, 0, 0), out(1010, 0, 9),
                    out(1012, 0, 0)},
                   1100,
                   low,
                   {{1003, high}, {1010, low}, {1022, high}}},
        OutputCase{"mode0_control_word_drives_out_low",
                   0,
                   {out(1000, 3, 0x10), out(1000, 0, 2), out(1010, 3, 0x10)},
                   1100,
                   low,
                   {{1003, high}, {1010, low}}},
        OutputCase{"mode0_gate_low_pauses",
                   2,
                   {gate(1000, true), out(1000, 3, 0x90), out(1000, 2, 10), gate(1003, false),
                    gate(1008, true)},
                   1100,
                   low,
                   {{1016, high}}},
        OutputCase{"mode0_loads_with_gate_low",
                   2,
                   {out(1000, 3, 0x90), out(1000, 2, 10), gate(1020, true)},
                   1100,
                   low,
                   {{1030, high}}},
        // Mode 2: one low clock per period, rising edges at the load + k N.
        OutputCase{"mode2",
                   0,
                   {out(1000, 3, 0x14), out(1000, 0, 4)},
                   1010,
                   high,
                   {{1004, low}, {1005, high}, {1008, low}, {1009, high}}},
        OutputCase{"mode6_acts_as_mode2",
                   0,
                   {out(1000, 3, 0x1c), out(1000, 0, 4)},
                   1010,
                   high,
                   {{1004, low}, {1005, high}, {1008, low}, {1009, high}}},
        OutputCase{
            "mode2_rewrite_waits_for_the_period",
            0,
            {out(1000, 3, 0x14), out(1000, 0, 4), out(1006, 0, 6)},
            1016,
            high,
            {{1004, low}, {1005, high}, {1008, low}, {1009, high}, {1014, low}, {1015, high}}},
        OutputCase{"mode2_gate_rise_reloads",
                   2,
                   {gate(1000, true), out(1000, 3, 0x94), out(1000, 2, 5), gate(1008, false),
                    gate(1012, true)},
                   1019,
                   high,
                   {{1005, low}, {1006, high}, {1017, low}, {1018, high}}},
        OutputCase{
            "mode2_count_1_stays_high", 0, {out(1000, 3, 0x14), out(1000, 0, 1)}, 1100, high, {}},
        // Mode 3: high for ceil(N/2), low for floor(N/2), from the load at the write + 1.
        OutputCase{"mode3_even",
                   0,
                   {out(1000, 3, 0x16), out(1000, 0, 4)},
                   1010,
                   high,
                   {{1003, low}, {1005, high}, {1007, low}, {1009, high}}},
        OutputCase{"mode3_odd",
                   0,
                   {out(1000, 3, 0x16), out(1000, 0, 5)},
                   1011,
                   high,
                   {{1004, low}, {1006, high}, {1009, low}, {1011, high}}},
        OutputCase{"mode3_count_2",
                   0,
                   {out(1000, 3, 0x16), out(1000, 0, 2)},
                   1005,
                   high,
                   {{1002, low}, {1003, high}, {1004, low}, {1005, high}}},
        OutputCase{"mode3_count_3",
                   0,
                   {out(1000, 3, 0x16), out(1000, 0, 3)},
                   1007,
                   high,
                   {{1003, low}, {1004, high}, {1006, low}, {1007, high}}},
        OutputCase{"mode7_acts_as_mode3",
                   0,
                   {out(1000, 3, 0x1e), out(1000, 0, 5)},
                   1011,
                   high,
                   {{1004, low}, {1006, high}, {1009, low}, {1011, high}}},
        OutputCase{"mode3_binary_0",
                   0,
                   {out(1000, 3, 0x36), out(1000, 0, 0), out(1000, 0, 0)},
                   70000,
                   high,
                   {{33769, low}, {66537, high}}},
        OutputCase{"mode3_bcd_0",
                   0,
                   {out(1000, 3, 0x37), out(1000, 0, 0), out(1000, 0, 0)},
                   12000,
                   high,
                   {{6001, low}, {11001, high}}},
        OutputCase{
            "mode3_count_1_stays_high", 0, {out(1000, 3, 0x16), out(1000, 0, 1)}, 1100, high, {}},
        OutputCase{"mode3_count_after_count_1_starts_at_next_clock",
                   0,
                   {out(1000, 3, 0x16), out(1000, 0, 1), out(1050, 0, 4)},
                   1056,
                   high,
                   {{1053, low}, {1055, high}}},
        OutputCase{"mode3_rewrite_to_1_stops_high_at_the_end_of_the_low_half",
                   0,
                   {out(1000, 3, 0x16), out(1000, 0, 4), out(1004, 0, 1)},
                   1100,
                   high,
                   {{1003, low}, {1005, high}}},
        OutputCase{"mode3_rewrite_to_1_stops_high_at_the_end_of_the_high_half",
                   0,
                   {out(1000, 3, 0x16), out(1000, 0, 4), out(1001, 0, 1)},
                   1100,
                   high,
                   {}},
        OutputCase{"mode2_rewrite_to_1_stops_high_at_the_end_of_the_period",
                   0,
                   {out(1000, 3, 0x14), out(1000, 0, 4), out(1002, 0, 1)},
                   1100,
                   high,
                   {{1004, low}, {1005, high}}},
        OutputCase{"mode3_rewrite_in_high_half_waits_for_its_end",
                   0,
                   {out(1000, 3, 0x16), out(1000, 0, 8), out(1003, 0, 4)},
                   1012,
                   high,
                   {{1005, low}, {1007, high}, {1009, low}, {1011, high}}},
        OutputCase{"mode3_rewrite_in_low_half_waits_for_its_end",
                   0,
                   {out(1000, 3, 0x16), out(1000, 0, 8), out(1006, 0, 4)},
                   1014,
                   high,
                   {{1005, low}, {1009, high}, {1011, low}, {1013, high}}},
        OutputCase{"mode3_gate_low_forces_high_and_rise_reloads",
                   2,
                   {gate(1000, true), out(1000, 3, 0x96), out(1000, 2, 4), gate(1004, false),
                    gate(1010, true)},
                   1016,
                   high,
                   {{1003, low}, {1004, high}, {1013, low}, {1015, high}}},
        OutputCase{"mode3_control_word_stops_it_high",
                   0,
                   {out(1000, 3, 0x16), out(1000, 0, 4), out(1004, 3, 0x16)},
                   1100,
                   high,
                   {{1003, low}, {1004, high}}},
        // Mode 4: one low clock when the count reaches zero.
        OutputCase{"mode4",
                   0,
                   {out(1000, 3, 0x18), out(1000, 0, 3)},
                   1100,
                   high,
                   {{1004, low}, {1005, high}}},
        OutputCase{"mode4_gate_low_pauses",
                   2,
                   {gate(1000, true), out(1000, 3, 0x98), out(1000, 2, 3), gate(1002, false),
                    gate(1005, true)},
                   1100,
                   high,
                   {{1007, low}, {1008, high}}},
        OutputCase{"mode4_rewrite_restarts",
                   0,
                   {out(1000, 3, 0x18), out(1000, 0, 5), out(1003, 0, 3)},
                   1100,
                   high,
                   {{1007, low}, {1008, high}}},
        // Modes 1 and 5: triggered by a rising gate; counter 0's gate never rises.
        OutputCase{"mode1_trigger",
                   2,
                   {out(1000, 3, 0x92), out(1000, 2, 3), gate(1010, true)},
                   1100,
                   high,
                   {{1011, low}, {1014, high}}},
        OutputCase{"mode1_retrigger_extends",
                   2,
                   {out(1000, 3, 0x92), out(1000, 2, 3), gate(1010, true), gate(1012, false),
                    gate(1013, true)},
                   1100,
                   high,
                   {{1011, low}, {1017, high}}},
        OutputCase{"mode1_new_count_waits_for_trigger",
                   2,
                   {out(1000, 3, 0x92), out(1000, 2, 3), gate(1010, true), out(1012, 2, 5),
                    gate(1019, false), gate(1020, true)},
                   1100,
                   high,
                   {{1011, low}, {1014, high}, {1021, low}, {1026, high}}},
        OutputCase{"mode1_untriggered", 0, {out(1000, 3, 0x12), out(1000, 0, 3)}, 1100, high, {}},
        OutputCase{"mode5_trigger",
                   2,
                   {out(1000, 3, 0x9a), out(1000, 2, 3), gate(1010, true)},
                   1100,
                   high,
                   {{1014, low}, {1015, high}}},
        OutputCase{"mode5_retrigger_restarts",
                   2,
                   {out(1000, 3, 0x9a), out(1000, 2, 3), gate(1010, true), gate(1012, false),
                    gate(1013, true)},
                   1100,
                   high,
                   {{1017, low}, {1018, high}}},
        OutputCase{"mode5_untriggered", 0, {out(1000, 3, 0x1a), out(1000, 0, 3)}, 1100, high, {}}),
    [](const testing::TestParamInfo<OutputCase> &info) { return info.param.name; });

// --- the counting element -----------------------------------------------------------------

struct ElementCase {
    // Used as the test's name suffix, under the same restrictions as the name in OutputCase.
    const char *name;
    // Each read goes through latched() too, so the script must program this counter for LSB then
    // MSB access, as control words such as 0x30 and 0xb0 do.
    unsigned counter;
    // The whole script is applied before the first of the reads.
    std::vector<Op> ops;
    std::vector<std::pair<clock_t64, uint16_t>> reads;  // clock, counting element
};

// Keeps the case's name, not its bytes, in the test output.
std::ostream &operator<<(std::ostream &os, const ElementCase &c)
{
    return os << c.name;
}

// Empty fixture that carries the ElementCase parameter; the counter set is local to the test body.
class ElementTest : public testing::TestWithParam<ElementCase>
{
};

// Checks the counting element in two ways at each listed clock: by the direct query and through
// the ports, as a program would read it.
TEST_P(ElementTest, ReadsThroughTheLatch)
{
    const ElementCase &c = GetParam();
    Pit8254 pit;
    run(pit, c.ops);
    for (auto [clock, value] : c.reads) {
        // The direct query comes first, before the latch command for the same clock touches the
        // counter's read state.
        EXPECT_EQ(pit.count_element(c.counter, clock), value) << "at " << clock;
        // latched() reads both bytes and so frees the latch again; without that, the next entry's
        // latch command would be ignored and its read would return old data.
        EXPECT_EQ(latched(pit, c.counter, clock), value) << "latched at " << clock;
    }
}

// A count written at 1000 is in the element at 1001, so in mode 0 a count of 5 reads 3 at 1003.
// BCD counts borrow in decimal: 1234 less 35 is 1199, read as 0x1199 at 1036. Mode 3 steps by two
// and reloads each half: 6 gives 6, 4, 2, while 5 gives 4, 2, 0 in the high half and 4, 2 in the
// low half. Modes 0, 1 and 4 run on through zero to 0xffff. A new control word freezes the
// element: 100 has come down to 91 at 1010 and stays there.
INSTANTIATE_TEST_SUITE_P(
    Pit8254, ElementTest,
    testing::Values(
        ElementCase{"mode0_counts_on_past_zero",
                    0,
                    {out(1000, 3, 0x30), out(1000, 0, 5), out(1000, 0, 0)},
                    {{1001, 5}, {1003, 3}, {1006, 0}, {1007, 0xffff}, {1010, 0xfffc}}},
        ElementCase{"mode0_binary_0",
                    0,
                    {out(1000, 3, 0x30), out(1000, 0, 0), out(1000, 0, 0)},
                    {{1001, 0}, {1002, 0xffff}, {66537, 0}}},
        ElementCase{"mode0_bcd_0",
                    0,
                    {out(1000, 3, 0x31), out(1000, 0, 0), out(1000, 0, 0)},
                    {{1001, 0x0000}, {1002, 0x9999}, {1011, 0x9990}}},
        ElementCase{"mode0_bcd",
                    0,
                    {out(1000, 3, 0x31), out(1000, 0, 0x34), out(1000, 0, 0x12)},
                    {{1001, 0x1234}, {1002, 0x1233}, {1036, 0x1199}}},
        ElementCase{"mode0_gate_low_holds",
                    2,
                    {gate(1000, true), out(1000, 3, 0xb0), out(1000, 2, 10), out(1000, 2, 0),
                     gate(1003, false), gate(1008, true)},
                    {{1003, 8}, {1008, 8}, {1009, 7}, {1016, 0}}},
        ElementCase{"mode2_reloads_after_1",
                    0,
                    {out(1000, 3, 0x34), out(1000, 0, 4), out(1000, 0, 0)},
                    {{1001, 4}, {1002, 3}, {1004, 1}, {1005, 4}}},
        ElementCase{"mode3_even_counts_by_two",
                    0,
                    {out(1000, 3, 0x36), out(1000, 0, 6), out(1000, 0, 0)},
                    {{1001, 6}, {1002, 4}, {1003, 2}, {1004, 6}, {1006, 2}, {1007, 6}}},
        ElementCase{"mode3_odd_runs_from_count_less_1",
                    0,
                    {out(1000, 3, 0x36), out(1000, 0, 5), out(1000, 0, 0)},
                    {{1001, 4}, {1002, 2}, {1003, 0}, {1004, 4}, {1005, 2}, {1006, 4}}},
        ElementCase{"mode3_binary_0",
                    0,
                    {out(1000, 3, 0x36), out(1000, 0, 0), out(1000, 0, 0)},
                    {{1001, 0}, {1002, 0xfffe}, {1001 + 32768, 0}}},
        ElementCase{"mode3_bcd_0",
                    0,
                    {out(1000, 3, 0x37), out(1000, 0, 0), out(1000, 0, 0)},
                    {{1001, 0x0000}, {1002, 0x9998}}},
        ElementCase{"mode4_counts_on_past_zero",
                    0,
                    {out(1000, 3, 0x38), out(1000, 0, 3), out(1000, 0, 0)},
                    {{1001, 3}, {1004, 0}, {1005, 0xffff}}},
        ElementCase{"mode1_counts_from_the_trigger",
                    2,
                    {out(1000, 3, 0xb2), out(1000, 2, 3), out(1000, 2, 0), gate(1010, true)},
                    {{1011, 3}, {1013, 1}, {1014, 0}, {1015, 0xffff}}},
        ElementCase{"control_word_holds_the_element",
                    0,
                    {out(1000, 3, 0x34), out(1000, 0, 100), out(1000, 0, 0), out(1010, 3, 0x34)},
                    {{1010, 91}, {1500, 91}}}),
    [](const testing::TestParamInfo<ElementCase> &info) { return info.param.name; });

// --- control words, latches and the read-back command -------------------------------------

TEST(Pit8254, PowerOnStateIsWhatTheBiosLeaves)
{
    // No writes come before these checks, so they see the constructor's state alone.
    Pit8254 pit;
    EXPECT_EQ(pit.mode(0), 3u);
    EXPECT_EQ(pit.count(0), 65536u);
    // Counter 0 rises at the multiples of 65,536. The query looks strictly past its clock: asked
    // at an edge, at 65536, it gives the following edge, 131072.
    EXPECT_EQ(pit.next_rising_edge(0, 0), 65536u);
    EXPECT_EQ(pit.next_rising_edge(0, 65536), 131072u);
    EXPECT_EQ(pit.mode(1), 2u);
    EXPECT_EQ(pit.count(1), 18u);
    // With a count of 18 the edges fall on multiples of 18, and 108 = 6 * 18 is the first one
    // after 100.
    EXPECT_EQ(pit.next_rising_edge(1, 100), 108u);
    EXPECT_EQ(pit.mode(2), 3u);
    EXPECT_EQ(pit.count(2), 1331u);
    EXPECT_TRUE(pit.gate(0));
    EXPECT_TRUE(pit.gate(1));
    EXPECT_FALSE(pit.gate(2));
    // Counter 2's gate is low, which in mode 3 holds OUT high, so there is no change to predict
    // until the gate rises.
    EXPECT_TRUE(pit.output(2, 5000));
    EXPECT_EQ(pit.next_output_change(2, 5000), never);

    // Status: OUT, null count clear, access and mode of 0x36, 0x54 and 0xB6.
    pit.write(3, 0xee, 5000);  // read-back: status only, all three counters
    // In the status byte bits 7 and 6 carry OUT and null count in place of the counter number, so
    // 0x54 comes back as 0x14 and 0xB6 as 0x36, each with 0x80 added because OUT is high.
    EXPECT_EQ(pit.read(0, 5000), 0x80 | 0x36);
    EXPECT_EQ(pit.read(1, 5000), 0x80 | 0x14);
    EXPECT_EQ(pit.read(2, 5000), 0x80 | 0x36);

    // The rising gate reloads the counter one clock later, at 5001. OUT is high already, so the
    // load makes no edge, and the first rise comes one full period of 1331 clocks after it.
    pit.set_gate(2, true, 5000);
    EXPECT_EQ(pit.next_rising_edge(2, 5000), 5001u + 1331u);
}

// Emulated time can be far from zero; the queries must not step through it.
TEST(Pit8254, QueriesAreClosedFormAtLargeClocks)
{
    Pit8254 pit;
    const clock_t64 far = 1'000'000'000'000'000;  // about 27,000 years of PIT clocks
    // Integer division finds the last multiple of 65,536 at or before this clock, and adding one
    // gives the next edge strictly after it.
    EXPECT_EQ(pit.next_rising_edge(0, far), (far / 65536 + 1) * 65536);
    pit.write(3, 0x34, far);
    pit.write(0, 63, far);
    pit.write(0, 0, far);
    // The load is at far + 1 and the edges follow every 63 clocks. 15,873,016 periods make
    // 1,000,000,008 clocks, so the first edge past far + 1,000,000,000 is at far + 1,000,000,009.
    EXPECT_EQ(pit.next_rising_edge(0, far + 1'000'000'000), far + 1'000'000'009);
}

// mode() and count() give normalised values: mode bits 6 and 7 report as 2 and 3, a count of zero
// as 65536 in binary or 10000 in BCD, and BCD digits as the number they spell, so bytes 0x34 and
// 0x12 give 1234.
TEST(Pit8254, ModeAndCountReportTheLastControlWordAndCount)
{
    struct Case {
        uint8_t control;
        uint8_t lsb, msb;
        unsigned mode;
        uint32_t count;
    };
    // Each control word here selects counter 0 with LSB then MSB access, so the loop can write
    // both bytes in the same way for each row.
    const Case cases[] = {
        {0x30, 0x00, 0x00, 0, 65536}, {0x31, 0x00, 0x00, 0, 10000}, {0x32, 0x34, 0x12, 1, 0x1234},
        {0x33, 0x34, 0x12, 1, 1234},  {0x34, 0x02, 0x00, 2, 2},     {0x3c, 0x02, 0x00, 2, 2},
        {0x36, 0xff, 0xff, 3, 65535}, {0x3e, 0x01, 0x00, 3, 1},     {0x38, 0x10, 0x00, 4, 16},
        {0x3a, 0x10, 0x00, 5, 16},    {0x3f, 0x99, 0x99, 3, 9999},
    };
    for (const Case &c : cases) {
        Pit8254 pit;
        pit.write(3, c.control, 10);
        pit.write(0, c.lsb, 10);
        pit.write(0, c.msb, 10);
        // Neither query takes a clock. The mode 1 and 5 rows get their values although counter 0's
        // gate never rises to trigger them.
        EXPECT_EQ(pit.mode(0), c.mode) << std::hex << int(c.control);
        EXPECT_EQ(pit.count(0), c.count) << std::hex << int(c.control);
    }
}

TEST(Pit8254, ReadsFollowTheAccessMode)
{
    Pit8254 pit;
    // Mode 2, LSB only, count 200: a latched read gives one byte, then the latch is free.
    pit.write(3, 0x14, 1000);
    // The load is at 1001, so the latch command at 1011 catches 200 - 10 = 190.
    pit.write(0, 200, 1000);
    pit.write(3, 0x00, 1011);
    // Read 39 clocks after the latch, and still the latched value. In LSB-only access this one
    // byte empties the latch, so the second read at the same clock is live.
    EXPECT_EQ(pit.read(0, 1050), 190);
    EXPECT_EQ(pit.read(0, 1050), 200 - 49);

    // MSB only, count 0x0200.
    pit.write(3, 0x24, 2000);
    // A lone MSB completes the count in this access mode, with the low byte taken as zero. At
    // 2001, the clock of the load, the latch holds the full 0x0200.
    pit.write(0, 0x02, 2000);
    pit.write(3, 0x00, 2001);
    EXPECT_EQ(pit.read(0, 2001), 0x02);
    EXPECT_EQ(pit.read(0, 2300), 0x00);  // live: 512 - 299 = 0x00d5

    // LSB then MSB without a latch: each byte is read live, at its own clock.
    pit.write(3, 0x34, 3000);
    pit.write(0, 0x00, 3000);
    pit.write(0, 0x02, 3000);
    EXPECT_EQ(pit.read(0, 3010), 0xf7);  // 512 - 9 = 0x01f7
    // The first byte read does not freeze the count: had it done so, the MSB of 0x01f7 would come
    // back as 0x01 here.
    EXPECT_EQ(pit.read(0, 3300), 0x00);  // 512 - 299 = 0x00d5
}

// Traces one latch through its life: taken at 1010, half read at 1030, freed by the second byte at
// 1040, and open to a new latch at 1050.
TEST(Pit8254, CounterLatchHoldsUntilReadAndIgnoresLaterLatches)
{
    Pit8254 pit;
    pit.write(3, 0x34, 1000);
    pit.write(0, 100, 1000);
    pit.write(0, 0, 1000);
    pit.write(3, 0x00, 1010);  // 91
    pit.write(3, 0x00, 1020);  // ignored: the first latch is not read yet
    // The count was 91 at the first latch command; had the second one at 1020 replaced it, this
    // would read 81.
    EXPECT_EQ(pit.read(0, 1030), 91);
    pit.write(3, 0x00, 1035);  // still ignored: half read
    // The MSB of the 91 from 1010. With this byte the latch is empty, so the next latch command
    // takes effect: 100 - 49 = 51 at 1050.
    EXPECT_EQ(pit.read(0, 1040), 0);
    EXPECT_EQ(latched(pit, 0, 1050), 51);
    // The latch command leaves the counter's programming alone.
    EXPECT_EQ(pit.mode(0), 2u);
    // The load was at 1001 and the period is 100, so the edge stays at 1101 in spite of the latch
    // commands.
    EXPECT_EQ(pit.next_rising_edge(0, 1050), 1101u);
}

// In a read-back command bit 5 clear latches the count, bit 4 clear latches the status, and bit 1
// selects counter 0. So 0xe2 asks for the status, 0xd2 for the count and 0xc2 for both.
TEST(Pit8254, ReadBackLatchesStatusThenCount)
{
    Pit8254 pit;
    pit.write(3, 0x34, 1000);
    pit.write(0, 0x34, 1000);
    pit.write(0, 0x12, 1000);
    // Before the load: OUT high, null count set.
    pit.write(3, 0xe2, 1000);  // status of counter 0
    // The count is complete but enters the counting element at 1001, so at 1000 the null count
    // bit, 0x40, is still set.
    EXPECT_EQ(pit.read(0, 1000), 0x80 | 0x40 | 0x34);
    // Count and status together: status comes first, later commands change neither.
    pit.write(3, 0xc2, 1001);
    // By now the count is down to 0x1230. The reads below still return 0x1234, latched at 1001,
    // which shows that this command changed nothing.
    pit.write(3, 0xc2, 1005);
    EXPECT_EQ(pit.read(0, 1010), 0x80 | 0x34);
    EXPECT_EQ(pit.read(0, 1010), 0x34);
    EXPECT_EQ(pit.read(0, 1010), 0x12);
    // Count only; then the reads are live again.
    pit.write(3, 0xd2, 1011);
    EXPECT_EQ(pit.read(0, 1020), 0x2a);  // 0x1234 - 10 = 0x122a
    EXPECT_EQ(pit.read(0, 1020), 0x12);
    // The two reads before this one emptied the count latch, so this byte comes from the running
    // count at 1021.
    EXPECT_EQ(pit.read(0, 1021), 0x20);  // 0x1234 - 20 = 0x1220
}

TEST(Pit8254, StatusShowsOutNullCountAndTheControlWordAsWritten)
{
    struct Case {
        const char *name;
        // Must begin with a write of a control word, because the test takes the counter number
        // from the first op's value.
        std::vector<Op> ops;
        clock_t64 clock;
        uint8_t status;
    };
    // The null count bit, 0x40, stays set until the count is loaded. With a count of 10 in mode 2
    // the load at 1001 is followed by a reload at 1011, so the 5 written at 1003 is pending at
    // 1009 and loaded at 1011. Mode 1 loads on a trigger, so without one the bit stays set.
    const Case cases[] = {
        {"mode0_waiting", {out(1000, 3, 0x30)}, 1000, 0x40 | 0x30},
        {"mode0_counting", {out(1000, 3, 0x10), out(1000, 0, 9)}, 1005, 0x10},
        {"mode0_terminal", {out(1000, 3, 0x10), out(1000, 0, 9)}, 1010, 0x80 | 0x10},
        {"mode6_bits_as_written", {out(1000, 3, 0x1c), out(1000, 0, 9)}, 1001, 0x80 | 0x1c},
        {"bcd", {out(1000, 3, 0x17), out(1000, 0, 9)}, 1001, 0x80 | 0x17},
        {"mode3_low_half", {out(1000, 3, 0x16), out(1000, 0, 10)}, 1007, 0x16},
        {"mode2_rewrite_pending",
         {out(1000, 3, 0x14), out(1000, 0, 10), out(1003, 0, 5)},
         1009,
         0x80 | 0x40 | 0x14},
        {"mode2_rewrite_loaded",
         {out(1000, 3, 0x14), out(1000, 0, 10), out(1003, 0, 5)},
         1011,
         0x80 | 0x14},
        {"mode1_waits_for_trigger", {out(1000, 3, 0x92), out(1000, 2, 9)}, 1010, 0xc0 | 0x12},
    };
    for (const Case &c : cases) {
        Pit8254 pit;
        run(pit, c.ops);
        // Bits 7-6 of the control word hold the counter number: 0x92 gives 2, and 0x10 gives 0.
        unsigned counter = c.ops.front().value >> 6;
        // Read-back for the status alone. The counter select bits start at bit 1, so counter 0
        // gives 0xe2 and counter 2 gives 0xe8.
        pit.write(3, static_cast<uint8_t>(0xe0 | 2u << counter), c.clock);
        EXPECT_EQ(pit.read(counter, c.clock), c.status) << c.name;
    }
}

TEST(Pit8254, ControlWordRestartsTheByteSequences)
{
    Pit8254 pit;
    pit.write(3, 0x34, 1000);
    pit.write(0, 0x99, 1000);  // a lone LSB, then a new control word
    pit.write(3, 0x34, 1000);
    pit.write(0, 0x10, 1000);
    pit.write(0, 0x00, 1000);
    // Had the lone 0x99 still been waiting for its MSB, the 0x10 would have completed it as 0x1099
    // instead of starting a new count.
    EXPECT_EQ(pit.count(0), 0x10u);

    pit.write(3, 0x00, 1001);
    EXPECT_EQ(pit.read(0, 1001), 0x10);  // LSB read, MSB pending
    pit.write(3, 0x34, 1002);            // drops the latch and the half-done read
    pit.write(0, 0x20, 1002);
    pit.write(0, 0x00, 1002);
    // The new count loads at 1003, where the latch takes it. A read sequence left half done would
    // return the old MSB, 0x00, as the first byte here.
    EXPECT_EQ(latched(pit, 0, 1003), 0x20);
}

// Programs counters 2 and 0 at the same clock and checks that counter 1 keeps its power-on values
// and that neither of the two takes on the other's mode or count.
TEST(Pit8254, CountersAreIndependent)
{
    Pit8254 pit;
    pit.write(3, 0x90, 1000);  // counter 2, mode 0
    // Control word 0x90 selects LSB-only access, so this single byte completes the count, where
    // counter 0 below needs two.
    pit.write(2, 5, 1000);
    pit.write(3, 0x36, 1000);  // counter 0, mode 3, count 4
    pit.write(0, 4, 1000);
    pit.write(0, 0, 1000);
    EXPECT_EQ(pit.mode(1), 2u);
    EXPECT_EQ(pit.count(1), 18u);
    EXPECT_EQ(pit.mode(2), 0u);
    // In mode 0 OUT is low from the control word on, and it cannot rise until the gate lets the
    // count of 5 run down.
    EXPECT_EQ(pit.next_output_change(2, 1000), never);  // gate low
    // The load at 1001 starts a high half of two clocks and a low half of two, so OUT falls at
    // 1003 and rises at 1005.
    EXPECT_EQ(pit.next_rising_edge(0, 1000), 1005u);
}

}  // namespace
