// Stands in for Mixxx around the Kavren mapping: a control engine of Mixxx 2.3 or 2.4, the
// MIDI output, Mixxx's own common-controller-scripts.js loaded first as Mixxx does, and
// dispatch of incoming MIDI through the bindings of Kavren.midi.xml.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");
const {parseXml, child, children} = require("./xml");

const MIXXX_CONTROLLERS = "/usr/share/mixxx/controllers";
const MAPPING_FOLDER = path.join(__dirname, "..", "..", "resources", "mapping");
const XML_PATH = path.join(MAPPING_FOLDER, "Kavren.midi.xml");
const SCRIPT_PATH = path.join(MAPPING_FOLDER, "Kavren.script.js");

// The level meter's name, by version.
const LEVEL_KEY = {"2.3": "VuMeter", "2.4": "vu_meter"};

// What a control does with a parameter (knob position 0..1): linear ones have a range,
// the others (audio taper) keep the position as their value here, which is all the tests
// need.
function controlTable(version) {
    const controls = new Map();
    const aliases = new Map();
    const add = (group, key, extra) => controls.set(`${group},${key}`, {value: 0, ...extra});
    for (let deck = 1; deck <= 4; deck++) {
        const group = `[Channel${deck}]`;
        for (const key of ["play", "play_indicator", "cue_default", "cue_indicator",
            "sync_enabled", "jog", "volume", "pregain", LEVEL_KEY[version]]) {
            add(group, key);
        }
        add(group, "rate", {range: [-1, 1]});
        for (const key of ["parameter1", "parameter2", "parameter3"]) {
            add(`[EqualizerRack1_${group}_Effect1]`, key);
        }
        if (version === "2.4") {
            // 2.4 still answers to the old name, logging a deprecation warning each time.
            aliases.set(`${group},VuMeter`, `${group},vu_meter`);
        }
    }
    // The crossfader kept its [Master] group in 2.4; only level meters and a few
    // application controls moved ([Main], [App]).
    add("[Master]", "crossfader", {range: [-1, 1]});
    if (version === "2.4") {
        add("[App]", "num_decks", {value: 4});
        aliases.set("[Master],num_decks", "[App],num_decks");
    } else {
        add("[Master]", "num_decks", {value: 4});
    }
    return {controls, aliases};
}

class Engine {
    constructor(version) {
        const {controls, aliases} = controlTable(version);
        this.version = version;
        this.controls = controls;
        this.aliases = aliases;
        this.connections = [];
        this.unknown = []; // [group, key] of controls Mixxx does not have
        this.deprecated = []; // [group, key] reached through an old name
        this.used = new Set(); // "group,key" as the script named them
        this.writes = []; // {group, key, value} or {group, key, parameter}
        this.scratch = []; // [function name, ...arguments]
        this.logged = [];
    }

    resolve(group, key) {
        const name = `${group},${key}`;
        this.used.add(name);
        if (this.controls.has(name)) return this.controls.get(name);
        if (this.aliases.has(name)) {
            this.deprecated.push([group, key]);
            return this.controls.get(this.aliases.get(name));
        }
        this.unknown.push([group, key]);
        return undefined;
    }

    canonical(group, key) {
        const name = `${group},${key}`;
        return this.aliases.get(name) || name;
    }

    notify(group, key) {
        const name = this.canonical(group, key);
        const value = this.controls.get(name).value;
        // Mixxx calls connected callbacks on every set, whether the value changed or not.
        for (const c of this.connections.filter((c) => c.name === name && c.connected)) {
            c.callback(value, c.group, c.key);
        }
    }

    // Sets a control as Mixxx itself would (not through the script's engine object).
    set(group, key, value) {
        this.controls.get(this.canonical(group, key)).value = value;
        this.notify(group, key);
    }

    get(group, key) {
        return this.controls.get(this.canonical(group, key)).value;
    }

    // The script's engine object.
    api() {
        const engine = this;
        return {
            getValue(group, key) {
                const control = engine.resolve(group, key);
                return control ? control.value : 0;
            },
            setValue(group, key, value) {
                const control = engine.resolve(group, key);
                if (!control) return;
                engine.writes.push({group, key, value});
                control.value = value;
                engine.notify(group, key);
            },
            getParameter(group, key) {
                const control = engine.resolve(group, key);
                return control ? (control.parameter || 0) : 0;
            },
            setParameter(group, key, parameter) {
                const control = engine.resolve(group, key);
                if (!control) return;
                engine.writes.push({group, key, parameter});
                control.parameter = parameter;
                control.value = control.range ?
                    control.range[0] + parameter * (control.range[1] - control.range[0]) :
                    parameter;
                engine.notify(group, key);
            },
            makeConnection(group, key, callback) {
                if (!engine.resolve(group, key)) return undefined;
                const connection = {
                    name: engine.canonical(group, key), group, key, callback, connected: true,
                };
                engine.connections.push(connection);
                return {
                    disconnect() {
                        connection.connected = false;
                    },
                    trigger() {
                        callback(engine.get(group, key), group, key);
                    },
                };
            },
            connectControl() {
                throw new Error("connectControl is deprecated in Mixxx 2.4: use makeConnection");
            },
            trigger(group, key) {
                if (engine.resolve(group, key)) engine.notify(group, key);
            },
            scratchEnable(deck, intervalsPerRev, rpm, alpha, beta, ramp) {
                engine.scratch.push(["scratchEnable", ...arguments]);
            },
            scratchTick(deck, interval) {
                engine.scratch.push(["scratchTick", deck, interval]);
            },
            scratchDisable(deck, ramp) {
                engine.scratch.push(["scratchDisable", ...arguments]);
            },
            log(message) {
                engine.logged.push(message);
            },
        };
    }
}

function readBindings() {
    const root = parseXml(fs.readFileSync(XML_PATH, "utf8"));
    const controls = child(child(root, "controller"), "controls");
    return children(controls, "control").map((control) => {
        const text = (name) => {
            const element = child(control, name);
            return element ? element.text.trim() : undefined;
        };
        const options = child(control, "options");
        return {
            group: text("group"),
            key: text("key"),
            status: parseInt(text("status"), 16),
            number: parseInt(text("midino"), 16),
            options: options ? options.children.map((o) => o.name.toLowerCase()) : [],
        };
    });
}

class Mixxx {
    // `script` replaces the shipped script's text (for calibrated copies).
    constructor(version, script = fs.readFileSync(SCRIPT_PATH, "utf8")) {
        this.engine = new Engine(version);
        this.levelKey = LEVEL_KEY[version];
        this.sent = [];
        const sent = this.sent;
        this.context = vm.createContext({
            engine: this.engine.api(),
            midi: {
                sendShortMsg(status, data1, data2) {
                    sent.push([status, data1, data2]);
                },
                // Recorded among the short messages, as its bytes, so that order shows.
                sendSysexMsg(data, length) {
                    sent.push(Array.from(data).slice(0, length));
                },
            },
        });
        const common = path.join(MIXXX_CONTROLLERS, "common-controller-scripts.js");
        vm.runInContext(fs.readFileSync(common, "utf8"), this.context, {filename: common});
        vm.runInContext(script, this.context, {filename: SCRIPT_PATH});
        this.bindings = readBindings();
    }

    get Kavren() {
        return this.context.Kavren;
    }

    // The function a binding's key names, with the object it is called on.
    resolveKey(key) {
        let owner = this.context;
        let target = this.context;
        for (const part of key.split(".")) {
            owner = target;
            target = target === undefined ? undefined : target[part];
        }
        return {owner, target};
    }

    init() {
        this.Kavren.init("Kavren Vuvo", false);
    }

    shutdown() {
        this.Kavren.shutdown();
    }

    // One MIDI message from the phone, dispatched as Mixxx does: by status and number, to
    // the bound script function with (channel, control, value, status, group). Mixxx drops
    // a message nothing is bound to; so does this, returning false.
    phone(status, number, value) {
        const binding = this.bindings.find((b) => b.status === status && b.number === number);
        if (!binding) return false;
        const {owner, target} = this.resolveKey(binding.key);
        target.call(owner, status & 0x0F, number, value, status, binding.group);
        return true;
    }

    takeSent() {
        return this.sent.splice(0, this.sent.length);
    }
}

module.exports = {Mixxx, readBindings, LEVEL_KEY, MIXXX_CONTROLLERS, XML_PATH, SCRIPT_PATH};
