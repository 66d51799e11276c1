// The Kavren Mixxx mapping, run against stand-ins of Mixxx 2.3 and 2.4.
// Run: node --test tests/mapping/mapping.test.js
"use strict";

const {describe, test} = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const acorn = require("/usr/share/nodejs/acorn");
const {parseXml, child, children} = require("./xml");
const {Mixxx, readBindings, LEVEL_KEY, MIXXX_CONTROLLERS, XML_PATH, SCRIPT_PATH} =
    require("./mixxx");

const NOTE_ON = 0x90;
const NOTE_OFF = 0x80;
const CC = 0xB0;
const ON = 0x7F;

// Every message the phone sends, as [status, number]: notes on both deck channels (with
// releases where the release matters), the deck faders and knobs, and on channel 1 the
// crossfader and both platters.
const PHONE_MESSAGES = [];
for (const channel of [0, 1]) {
    for (const note of [0x01, 0x02, 0x03, 0x40]) PHONE_MESSAGES.push([NOTE_ON | channel, note]);
    for (const note of [0x02, 0x40]) PHONE_MESSAGES.push([NOTE_OFF | channel, note]);
    for (const number of [0x07, 0x08, 0x09, 0x10, 0x11, 0x12]) {
        PHONE_MESSAGES.push([CC | channel, number]);
    }
}
PHONE_MESSAGES.push([CC, 0x0A], [CC, 0x42], [CC, 0x43]);
// Kavren Vuvo's own request, after it connected a running Mixxx again.
const RESYNC = [CC | 0x0F, 0x66];

// Names new in Mixxx 2.4, absent from the 2.3 mappings Debian ships: the script reads the
// first to tell the versions apart and the second on 2.4 only.
const MIXXX_24_NAMES = ["[App],num_decks", "[Channel1],vu_meter", "[Channel2],vu_meter"];

const hex = (bytes) => bytes.map((b) => b.toString(16).padStart(2, "0")).join(" ");
const sortedMessages = (messages) => messages.map(hex).sort();

// The script as the installer leaves it after keeping a user's calibration.
function calibratedScript(ticksPerRev, bendScale) {
    const pattern = (key) => new RegExp(`(Kavren\\.${key}\\s*=\\s*)([0-9]+(?:\\.[0-9]+)?)(\\s*;)`);
    return fs.readFileSync(SCRIPT_PATH, "utf8")
        .replace(pattern("ticksPerRev"), `$1${ticksPerRev}$3`)
        .replace(pattern("bendScale"), `$1${bendScale}$3`);
}

describe("mapping files", () => {
    test("the description is well-formed and binds every phone message to a script function",
        () => {
            const root = parseXml(fs.readFileSync(XML_PATH, "utf8"));
            assert.equal(root.name, "MixxxControllerPreset");
            assert.equal(root.attributes.schemaVersion, "1");
            assert.equal(child(child(root, "info"), "name").text, "Kavren");
            const files = children(child(child(root, "controller"), "scriptfiles"), "file");
            assert.deepEqual(files.map((f) => f.attributes),
                [{functionprefix: "Kavren", filename: "Kavren.script.js"}]);

            const bindings = readBindings();
            const mixxx = new Mixxx("2.4");
            for (const b of bindings) {
                assert.deepEqual(b.options, ["script-binding"], b.key);
                assert.equal(typeof mixxx.resolveKey(b.key).target, "function", b.key);
            }
            assert.deepEqual(sortedMessages(bindings.map((b) => [b.status, b.number])),
                sortedMessages([...PHONE_MESSAGES, RESYNC]),
                "exactly the phone's messages and the program's request, each once");
        });

    test("the XML reader takes every mapping Mixxx ships and refuses broken ones", () => {
        const shipped = fs.readdirSync(MIXXX_CONTROLLERS).filter((f) => f.endsWith(".xml"));
        assert.ok(shipped.length > 50);
        for (const file of shipped) {
            parseXml(fs.readFileSync(path.join(MIXXX_CONTROLLERS, file), "utf8"));
        }
        for (const broken of ["<a><b></a></b>", "<a>x & y</a>", "<a b=\"1\" b=\"2\"/>",
            "<a/><b/>", "<a>", "<a b=1/>", "<a>&nbsp;</a>", "text"]) {
            assert.throws(() => parseXml(broken), undefined, broken);
        }
    });

    test("the script is ES5, as Mixxx 2.3 requires", () => {
        const options = {ecmaVersion: 5, sourceType: "script"};
        acorn.parse(fs.readFileSync(SCRIPT_PATH, "utf8"), options);
        assert.throws(() => acorn.parse("var f = () => 1;", options));
        assert.throws(() => acorn.parse("let x = `1`;", options));
    });

    test("every group and control it names appears in Mixxx's shipped mappings", () => {
        let corpus = "";
        const collect = (folder) => {
            for (const entry of fs.readdirSync(folder, {withFileTypes: true})) {
                const file = path.join(folder, entry.name);
                if (entry.isDirectory()) collect(file);
                else if (/\.(xml|js)$/.test(entry.name)) corpus += fs.readFileSync(file, "utf8");
            }
        };
        collect(MIXXX_CONTROLLERS);

        // Everything the script reaches on either version, plus the description's groups.
        const names = [];
        for (const version of ["2.3", "2.4"]) {
            const mixxx = new Mixxx(version);
            mixxx.init();
            for (const [status, number] of PHONE_MESSAGES) mixxx.phone(status, number, 0x41);
            mixxx.phone(...RESYNC, 0x7F);
            mixxx.shutdown();
            names.push(...mixxx.engine.used);
        }
        const groups = new Set(readBindings().map((b) => b.group));

        const missing = [];
        for (const name of new Set(names)) {
            if (MIXXX_24_NAMES.includes(name)) continue;
            const [, group, key] = /^(\[.*\]),(.*)$/.exec(name);
            groups.add(group);
            if (!new RegExp(`["'>]${key}["'<]`).test(corpus)) missing.push(name);
        }
        // A deck's group counts as found when any deck's is: mappings name the decks they have.
        const escape = (text) => text.replace(/[[\]\\^$.|?*+(){}]/g, "\\$&");
        for (const group of groups) {
            const pattern = new RegExp(escape(group).replace(/Channel\d+/g, "Channel\\d+"));
            if (!pattern.test(corpus)) missing.push(group);
        }
        assert.deepEqual(missing, []);
    });
});

for (const version of ["2.3", "2.4"]) {
    describe(`on Mixxx ${version}`, () => {
        const level = LEVEL_KEY[version];

        function started(script) {
            const mixxx = new Mixxx(version, script);
            mixxx.init();
            mixxx.takeSent();
            mixxx.engine.writes.length = 0;
            return mixxx;
        }

        test("init sends every light and level once, from Mixxx's current state", () => {
            const mixxx = new Mixxx(version);
            mixxx.engine.set("[Channel1]", "play_indicator", 1);
            mixxx.engine.set("[Channel1]", level, 0.5);
            mixxx.engine.set("[Channel2]", "cue_indicator", 1);
            mixxx.engine.set("[Channel2]", "sync_enabled", 1);
            mixxx.init();
            assert.deepEqual(sortedMessages(mixxx.takeSent()), sortedMessages([
                [0x90, 0x01, ON], [0x90, 0x02, 0], [0x90, 0x03, 0], [0xB0, 0x50, 64],
                [0x91, 0x01, 0], [0x91, 0x02, ON], [0x91, 0x03, ON], [0xB1, 0x50, 0],
            ]));
            // Only the version probe may miss, and only where there is nothing to find.
            assert.deepEqual(mixxx.engine.unknown, version === "2.3" ? [["[App]", "num_decks"]] : []);
            assert.deepEqual(mixxx.engine.deprecated, []);
            assert.deepEqual(mixxx.engine.writes, [], "init changes nothing in Mixxx");
        });

        test("play toggles on a press and ignores a release", () => {
            const mixxx = started();
            for (const [channel, group] of [[0, "[Channel1]"], [1, "[Channel2]"]]) {
                mixxx.phone(NOTE_ON | channel, 0x01, 0x7F);
                assert.equal(mixxx.engine.get(group, "play"), 1);
                mixxx.phone(NOTE_ON | channel, 0x01, 0);
                assert.equal(mixxx.engine.get(group, "play"), 1);
                mixxx.phone(NOTE_ON | channel, 0x01, 0x40);
                assert.equal(mixxx.engine.get(group, "play"), 0);
            }
        });

        test("cue is held while pressed", () => {
            const mixxx = started();
            for (const [channel, group] of [[0, "[Channel1]"], [1, "[Channel2]"]]) {
                mixxx.phone(NOTE_ON | channel, 0x02, 0x7F);
                assert.equal(mixxx.engine.get(group, "cue_default"), 1);
                // A note off may carry a release velocity: it still releases.
                mixxx.phone(NOTE_OFF | channel, 0x02, 0x40);
                assert.equal(mixxx.engine.get(group, "cue_default"), 0);
                mixxx.phone(NOTE_ON | channel, 0x02, 0x01);
                assert.equal(mixxx.engine.get(group, "cue_default"), 1);
                mixxx.phone(NOTE_ON | channel, 0x02, 0);
                assert.equal(mixxx.engine.get(group, "cue_default"), 0);
            }
        });

        test("sync toggles sync lock on a press, and its light follows", () => {
            const mixxx = started();
            for (const [channel, group] of [[0, "[Channel1]"], [1, "[Channel2]"]]) {
                mixxx.phone(NOTE_ON | channel, 0x03, 0x7F);
                assert.equal(mixxx.engine.get(group, "sync_enabled"), 1);
                assert.deepEqual(mixxx.takeSent(), [[NOTE_ON | channel, 0x03, ON]]);
                // A release, as note off (bound to nothing) or as a note on of velocity 0,
                // changes nothing.
                assert.equal(mixxx.phone(NOTE_OFF | channel, 0x03, 0x40), false);
                mixxx.phone(NOTE_ON | channel, 0x03, 0);
                assert.equal(mixxx.engine.get(group, "sync_enabled"), 1);
                mixxx.phone(NOTE_ON | channel, 0x03, 0x01);
                assert.equal(mixxx.engine.get(group, "sync_enabled"), 0);
                assert.deepEqual(mixxx.takeSent(), [[NOTE_ON | channel, 0x03, 0]]);
            }
            assert.ok(!mixxx.engine.used.has("[Channel1],beatsync"));
        });

        test("the platter nudges while untouched and scratches while touched", () => {
            const mixxx = started();
            const jogs = () => mixxx.engine.writes.splice(0).map((w) => [w.group, w.key, w.value]);
            mixxx.phone(CC, 0x42, 0x41);
            mixxx.phone(CC, 0x42, 0x3F);
            mixxx.phone(CC, 0x42, 0x40);
            mixxx.phone(CC, 0x43, 0x44);
            assert.deepEqual(jogs(), [["[Channel1]", "jog", 0.5], ["[Channel1]", "jog", -0.5],
                ["[Channel2]", "jog", 2]]);
            assert.deepEqual(mixxx.engine.scratch, []);

            mixxx.phone(NOTE_ON | 1, 0x40, 0x7F);
            mixxx.phone(CC, 0x43, 0x3E);
            mixxx.phone(CC, 0x42, 0x42);
            mixxx.phone(NOTE_OFF | 1, 0x40, 0);
            mixxx.phone(CC, 0x43, 0x41);
            assert.deepEqual(mixxx.engine.scratch, [
                ["scratchEnable", 2, 128, 33 + 1 / 3, 1 / 8, 1 / 8 / 32],
                ["scratchTick", 2, -2],
                ["scratchDisable", 2],
            ]);
            assert.deepEqual(jogs(), [["[Channel1]", "jog", 1], ["[Channel2]", "jog", 0.5]]);
        });

        test("decimal calibration values work, the ticks per turn rounded for Mixxx", () => {
            const mixxx = started(calibratedScript("24.50", "0.25"));
            mixxx.phone(CC, 0x42, 0x42);
            mixxx.phone(NOTE_ON, 0x40, 0x7F);
            mixxx.phone(CC, 0x42, 0x45);
            assert.deepEqual(mixxx.engine.writes, [{group: "[Channel1]", key: "jog", value: 0.5}]);
            assert.deepEqual(mixxx.engine.scratch, [
                ["scratchEnable", 1, 25, 33 + 1 / 3, 1 / 8, 1 / 8 / 32],
                ["scratchTick", 1, 5],
            ]);
            assert.ok(Number.isInteger(mixxx.engine.scratch[0][2]));
        });

        test("faders, knobs, EQ and crossfader move their control and echo nothing", () => {
            const mixxx = started();
            const cases = [
                // status, number, value, group, key, parameter, control value (linear ones)
                [0xB0, 0x07, 127, "[Channel1]", "volume", 1],
                [0xB1, 0x07, 0, "[Channel2]", "volume", 0],
                [0xB0, 0x08, 64, "[Channel1]", "rate", 0.5, 0],
                [0xB0, 0x08, 0, "[Channel1]", "rate", 0, -1],
                [0xB1, 0x08, 127, "[Channel2]", "rate", 1, 1],
                [0xB0, 0x09, 64, "[Channel1]", "pregain", 0.5],
                [0xB1, 0x09, 32, "[Channel2]", "pregain", 0.25],
                [0xB0, 0x10, 64, "[EqualizerRack1_[Channel1]_Effect1]", "parameter1", 0.5],
                [0xB0, 0x11, 127, "[EqualizerRack1_[Channel1]_Effect1]", "parameter2", 1],
                [0xB1, 0x12, 0, "[EqualizerRack1_[Channel2]_Effect1]", "parameter3", 0],
                [0xB0, 0x0A, 64, "[Master]", "crossfader", 0.5, 0],
                [0xB0, 0x0A, 0, "[Master]", "crossfader", 0, -1],
                [0xB0, 0x0A, 127, "[Master]", "crossfader", 1, 1],
                [0xB0, 0x0A, 96, "[Master]", "crossfader", 95 / 126],
            ];
            for (const [status, number, value, group, key, parameter, controlValue] of cases) {
                const label = hex([status, number, value]);
                mixxx.phone(status, number, value);
                assert.deepEqual(mixxx.engine.writes.splice(0), [{group, key, parameter}], label);
                if (controlValue !== undefined) {
                    assert.equal(mixxx.engine.get(group, key), controlValue, label);
                }
                assert.deepEqual(mixxx.takeSent(), [], `${label} is not sent back`);
            }
            for (const [status, number] of PHONE_MESSAGES) mixxx.phone(status, number, 0x41);
            // Only the sync lights answer, because sync lock turned on; nothing is echoed.
            assert.deepEqual(mixxx.takeSent(), [[0x90, 0x03, ON], [0x91, 0x03, ON]],
                "no input is sent back as it came");
        });

        test("lights and levels reach the phone only when what it shows changes", () => {
            const mixxx = started();
            const e = mixxx.engine;
            e.set("[Channel1]", "play_indicator", 1);
            e.set("[Channel1]", "play_indicator", 1);
            e.set("[Channel2]", "sync_enabled", 1);
            e.set("[Channel2]", "cue_indicator", 0);
            e.set("[Channel1]", "play_indicator", 0);
            assert.deepEqual(mixxx.takeSent(), [[0x90, 0x01, ON], [0x91, 0x03, ON],
                [0x90, 0x01, 0]]);

            for (const value of [0.5, 0.502, 0.51, 0.51, 1, 1.2, 0]) e.set("[Channel2]", level, value);
            assert.deepEqual(mixxx.takeSent(), [[0xB1, 0x50, 64], [0xB1, 0x50, 65],
                [0xB1, 0x50, 127], [0xB1, 0x50, 0]]);
        });

        test("the program's request after its restart gets a SysEx first, then every light and level",
            () => {
                const mixxx = started();
                const e = mixxx.engine;
                e.set("[Channel1]", "play_indicator", 1);
                e.set("[Channel2]", level, 0.5);
                mixxx.takeSent();
                // Sent while the port was gone, so lost, though the script took it as sent.
                e.set("[Channel1]", "play_indicator", 0);
                mixxx.takeSent();
                assert.equal(mixxx.phone(...RESYNC, 0x7F), true);
                const sent = mixxx.takeSent();
                const [sysex, ...state] = sent;
                assert.deepEqual(sysex, [0xF0, 0x7D, 0x4B, 0x56, 0xF7]);
                assert.deepEqual(sortedMessages(state), sortedMessages([
                    [0x90, 0x01, 0], [0x90, 0x02, 0], [0x90, 0x03, 0], [0xB0, 0x50, 0],
                    [0x91, 0x01, 0], [0x91, 0x02, 0], [0x91, 0x03, 0], [0xB1, 0x50, 64],
                ]));
                assert.deepEqual(e.writes, [], "changes nothing in Mixxx");
                // Feedback goes on as before, changes only.
                e.set("[Channel1]", "play_indicator", 0);
                e.set("[Channel1]", "play_indicator", 1);
                assert.deepEqual(mixxx.takeSent(), [[0x90, 0x01, ON]]);
            });

        test("shutdown turns every light and level off and stops all feedback", () => {
            const mixxx = started();
            mixxx.engine.set("[Channel1]", "play_indicator", 1);
            mixxx.engine.set("[Channel2]", level, 0.8);
            mixxx.takeSent();
            mixxx.shutdown();
            assert.deepEqual(sortedMessages(mixxx.takeSent()), sortedMessages([
                [0x90, 0x01, 0], [0x90, 0x02, 0], [0x90, 0x03, 0], [0xB0, 0x50, 0],
                [0x91, 0x01, 0], [0x91, 0x02, 0], [0x91, 0x03, 0], [0xB1, 0x50, 0],
            ]));
            mixxx.engine.set("[Channel1]", "cue_indicator", 1);
            mixxx.engine.set("[Channel1]", level, 0.3);
            assert.deepEqual(mixxx.takeSent(), []);
        });
    });
}
