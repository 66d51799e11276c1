// Mixxx mapping for the Kavren phone app, as relayed by Kavren Vuvo.
//
// Deck N is MIDI channel N (decks 1 and 2). The phone sends notes for play (0x01), cue
// (0x02), sync (0x03) and platter touch (0x40); control changes for volume (0x07), pitch
// (0x08), gain (0x09), EQ low/mid/high (0x10-0x12), and on channel 1 only the crossfader
// (0x0A) and the two platters (0x42 deck 1, 0x43 deck 2, relative around 0x40). Mixxx sends
// back the play, cue and sync lights as the same notes and each deck's level as CC 0x50.
// Kavren Vuvo itself sends one message of its own, control 0x66 on channel 16, when it has
// connected a running Mixxx to its port again after a restart (see Kavren.resync).
//
// Mixxx 2.3 runs this file as ES5 (QtScript): var only, no arrow functions, no let/const,
// no template strings. Mixxx 2.4 and later run it too.

var Kavren = {};

// Raise with every change to this file or to Kavren.midi.xml: Kavren Vuvo never replaces
// an installed mapping with an older one.
Kavren.MAPPING_VERSION = 3;

// Calibration. Kavren Vuvo keeps these two numbers when it updates the mapping, so each
// must stay a plain number (digits, at most one decimal point) followed by a semicolon.
// Platter ticks in one turn of a record (rounded to a whole number for Mixxx):
Kavren.ticksPerRev = 128;
// How far one platter tick nudges a playing deck when the platter is not touched:
Kavren.bendScale = 0.5;

Kavren.deckCount = 2;
Kavren.noteOn = 0x90;
Kavren.controlChange = 0xB0;
Kavren.levelControl = 0x50;
Kavren.platterRest = 0x40;
Kavren.on = 0x7F;
Kavren.off = 0x00;

// A 33 1/3 record, with the filter constants Mixxx's documentation suggests for scratching.
Kavren.scratchRpm = 33 + 1 / 3;
Kavren.scratchAlpha = 1 / 8;
Kavren.scratchBeta = Kavren.scratchAlpha / 32;

// Lights, by the note the phone uses for the same button.
Kavren.indicators = [
    {key: "play_indicator", note: 0x01},
    {key: "cue_indicator", note: 0x02},
    {key: "sync_enabled", note: 0x03}
];

// Faders and knobs by control number. The group comes from Kavren.midi.xml: the deck's
// channel, its equalizer, or the mixer for the crossfader.
Kavren.knobKeys = {
    0x07: "volume",
    0x08: "rate",
    0x09: "pregain",
    0x0A: "crossfader",
    0x10: "parameter1",
    0x11: "parameter2",
    0x12: "parameter3"
};

// Per-session state, reset by init.
Kavren.touched = {};
Kavren.lastSent = {};
Kavren.connections = [];
Kavren.levelKey = "VuMeter";

Kavren.deckGroup = function(deck) {
    return "[Channel" + deck + "]";
};

Kavren.deckOf = function(group) {
    var match = /^\[Channel(\d+)\]$/.exec(group);
    return match ? parseInt(match[1], 10) : 0;
};

Kavren.isPress = function(status, value) {
    return (status & 0xF0) === Kavren.noteOn && value > 0;
};

// Mixxx 2.4 renamed the channel level meter from "VuMeter" to "vu_meter"; the old name
// still answers there but logs a deprecation warning on every access, some 30 times a
// second per deck. The [App] group arrived in the same release, so "[App] num_decks" (the
// number of decks, never 0 once Mixxx runs) tells the two apart: Mixxx 2.3 has no such
// control and answers 0 (logging one unknown-control warning at start).
Kavren.isMixxx24OrLater = function() {
    try {
        return engine.getValue("[App]", "num_decks") > 0;
    } catch (e) {
        return false;
    }
};

// Mixxx's own curve for a 7-bit knob mapped without a script: 64 is exactly the middle.
Kavren.parameterFromMidi = function(value) {
    return value > 64 ? (value - 1) / 126 : value / 128;
};

Kavren.ticksPerTurn = function() {
    return Math.max(1, Math.round(Kavren.ticksPerRev));
};

// Every message to the phone goes through here, so that only a change reaches it: Mixxx
// calls connected callbacks on every set, changed or not, and the level meters move in
// steps far finer than the 128 the phone can show.
Kavren.send = function(status, number, value) {
    var slot = status * 128 + number;
    if (Kavren.lastSent[slot] === value) {
        return;
    }
    Kavren.lastSent[slot] = value;
    midi.sendShortMsg(status, number, value);
};

Kavren.sendIndicator = function(deck, note, value) {
    Kavren.send(Kavren.noteOn + deck - 1, note, value > 0 ? Kavren.on : Kavren.off);
};

Kavren.sendLevel = function(deck, value) {
    var level = Math.round(Math.min(1, Math.max(0, value)) * 127);
    Kavren.send(Kavren.controlChange + deck - 1, Kavren.levelControl, level);
};

Kavren.connect = function(group, key, callback) {
    var connection = engine.makeConnection(group, key, callback);
    if (connection) {
        Kavren.connections.push(connection);
    }
};

Kavren.watchIndicator = function(deck, note) {
    return function(value) {
        Kavren.sendIndicator(deck, note, value);
    };
};

Kavren.watchLevel = function(deck) {
    return function(value) {
        Kavren.sendLevel(deck, value);
    };
};

Kavren.init = function() {
    var deck, i, group, indicator;
    Kavren.touched = {};
    Kavren.lastSent = {};
    Kavren.connections = [];
    Kavren.levelKey = Kavren.isMixxx24OrLater() ? "vu_meter" : "VuMeter";
    for (deck = 1; deck <= Kavren.deckCount; deck++) {
        group = Kavren.deckGroup(deck);
        for (i = 0; i < Kavren.indicators.length; i++) {
            indicator = Kavren.indicators[i];
            Kavren.connect(group, indicator.key, Kavren.watchIndicator(deck, indicator.note));
        }
        Kavren.connect(group, Kavren.levelKey, Kavren.watchLevel(deck));
    }
    Kavren.sendState();
};

// Every light and level as Mixxx has them now.
Kavren.sendState = function() {
    var deck, i, group, indicator;
    for (deck = 1; deck <= Kavren.deckCount; deck++) {
        group = Kavren.deckGroup(deck);
        for (i = 0; i < Kavren.indicators.length; i++) {
            indicator = Kavren.indicators[i];
            Kavren.sendIndicator(deck, indicator.note, engine.getValue(group, indicator.key));
        }
        Kavren.sendLevel(deck, engine.getValue(group, Kavren.levelKey));
    }
};

// Kavren Vuvo was restarted while Mixxx ran, and has connected Mixxx to its port again.
// While the port was gone, every light and level Mixxx sent failed; on Mixxx 2.3 (PortMidi
// 217 over ALSA) the first failure also sticks: the output keeps the error and refuses every
// later short message, until a write flushes the output successfully, which only a system
// exclusive write still reaches. So the answer is one such message first (0x7D: the
// manufacturer ID for non-commercial use, then "KV"; the Wi-Fi phone never gets it, and a
// Bluetooth phone ignores it as any MIDI device ignores a stranger's ID), and then the
// whole state again, since what was sent meanwhile never arrived.
Kavren.resyncAnswer = [0xF0, 0x7D, 0x4B, 0x56, 0xF7];

Kavren.resync = function() {
    midi.sendSysexMsg(Kavren.resyncAnswer, Kavren.resyncAnswer.length);
    Kavren.lastSent = {};
    Kavren.sendState();
};

Kavren.shutdown = function() {
    var deck, i;
    for (i = 0; i < Kavren.connections.length; i++) {
        Kavren.connections[i].disconnect();
    }
    Kavren.connections = [];
    // Sent even where the phone was last told "off": it may have missed that message.
    for (deck = 1; deck <= Kavren.deckCount; deck++) {
        for (i = 0; i < Kavren.indicators.length; i++) {
            midi.sendShortMsg(Kavren.noteOn + deck - 1, Kavren.indicators[i].note, Kavren.off);
        }
        midi.sendShortMsg(Kavren.controlChange + deck - 1, Kavren.levelControl, 0);
    }
    Kavren.lastSent = {};
};

// Inputs. Mixxx calls each with (channel, control, value, status, group).

Kavren.play = function(channel, control, value, status, group) {
    if (Kavren.isPress(status, value)) {
        engine.setValue(group, "play", engine.getValue(group, "play") > 0 ? 0 : 1);
    }
};

Kavren.cue = function(channel, control, value, status, group) {
    engine.setValue(group, "cue_default", Kavren.isPress(status, value) ? 1 : 0);
};

// A press toggles sync lock, which the phone's sync light shows; turning it on also
// matches tempo and phase at once. A release does nothing.
Kavren.sync = function(channel, control, value, status, group) {
    if (Kavren.isPress(status, value)) {
        engine.setValue(group, "sync_enabled", engine.getValue(group, "sync_enabled") > 0 ? 0 : 1);
    }
};

Kavren.platterTouch = function(channel, control, value, status, group) {
    var deck = Kavren.deckOf(group);
    if (Kavren.isPress(status, value)) {
        if (!Kavren.touched[deck]) {
            Kavren.touched[deck] = true;
            engine.scratchEnable(deck, Kavren.ticksPerTurn(), Kavren.scratchRpm,
                Kavren.scratchAlpha, Kavren.scratchBeta);
        }
    } else if (Kavren.touched[deck]) {
        Kavren.touched[deck] = false;
        engine.scratchDisable(deck);
    }
};

Kavren.platterMove = function(channel, control, value, status, group) {
    var deck = Kavren.deckOf(group);
    var ticks = value - Kavren.platterRest;
    if (ticks === 0) {
        return;
    }
    if (Kavren.touched[deck]) {
        engine.scratchTick(deck, ticks);
    } else {
        engine.setValue(group, "jog", ticks * Kavren.bendScale);
    }
};

Kavren.knob = function(channel, control, value, status, group) {
    var key = Kavren.knobKeys[control];
    if (key !== undefined) {
        engine.setParameter(group, key, Kavren.parameterFromMidi(value));
    }
};
