// A small, strict XML reader: enough of XML 1.0 for controller mappings (declaration,
// comments, CDATA, elements, attributes, the predefined and numeric entities, and text
// entities declared in a DOCTYPE's internal subset, as some shipped mappings use). It throws on
// anything that is not well-formed, which is the point: Mixxx refuses such a mapping.
"use strict";

const NAME = /^[A-Za-z_:][-A-Za-z0-9_:.]*/;
const ENTITIES = {amp: "&", lt: "<", gt: ">", quot: "\"", apos: "'"};

function decode(text, where, declared) {
    return text.replace(/&([^;]*);|&|</g, (whole, body) => {
        if (whole === "&" || whole === "<" || body === undefined) {
            throw new Error(`bare '${whole}' ${where}`);
        }
        if (ENTITIES[body] !== undefined) return ENTITIES[body];
        if (Object.prototype.hasOwnProperty.call(declared, body)) return declared[body];
        const numeric = /^#(?:x([0-9A-Fa-f]+)|([0-9]+))$/.exec(body);
        if (!numeric) throw new Error(`unknown entity &${body}; ${where}`);
        return String.fromCodePoint(numeric[1] ? parseInt(numeric[1], 16) : parseInt(numeric[2], 10));
    });
}

// Returns the root element as {name, attributes, children, text}; children holds elements
// only, text the element's own character data joined.
function parseXml(source) {
    let at = source.charCodeAt(0) === 0xFEFF ? 1 : 0;
    const fail = (message) => {
        const line = source.slice(0, at).split("\n").length;
        throw new Error(`${message} (line ${line})`);
    };
    const skipBlanks = () => {
        while (at < source.length && /\s/.test(source[at])) at++;
    };
    const expect = (literal) => {
        if (!source.startsWith(literal, at)) fail(`expected '${literal}'`);
        at += literal.length;
    };
    const readName = () => {
        const match = NAME.exec(source.slice(at, at + 256));
        if (!match) fail("expected a name");
        at += match[0].length;
        return match[0];
    };
    const skipMisc = () => {
        for (;;) {
            skipBlanks();
            if (source.startsWith("<!--", at)) {
                const end = source.indexOf("-->", at + 4);
                if (end < 0) fail("unclosed comment");
                if (source.slice(at + 4, end).includes("--")) fail("'--' inside a comment");
                at = end + 3;
            } else if (source.startsWith("<?", at) && !source.startsWith("<?xml", at)) {
                const end = source.indexOf("?>", at);
                if (end < 0) fail("unclosed processing instruction");
                at = end + 2;
            } else {
                return;
            }
        }
    };

    if (source.startsWith("<?xml", at)) {
        const end = source.indexOf("?>", at);
        if (end < 0) fail("unclosed XML declaration");
        if (!/^<\?xml\s+version\s*=\s*(["'])1\.[0-9]\1/.test(source.slice(at, end))) {
            fail("XML declaration without a version");
        }
        at = end + 2;
    }
    skipMisc();

    const declared = {};
    if (source.startsWith("<!DOCTYPE", at)) {
        const open = source.indexOf("[", at);
        const close = source.indexOf(">", at);
        let end = close;
        if (open >= 0 && open < close) {
            end = source.indexOf("]", open);
            if (end < 0) fail("unclosed DOCTYPE");
            const subset = source.slice(open + 1, end);
            const entity = /<!ENTITY\s+([A-Za-z_][-\w.]*)\s+(["'])([^"'<&]*)\2\s*>/g;
            for (let match; (match = entity.exec(subset));) declared[match[1]] = match[3];
            end = source.indexOf(">", end);
        }
        if (end < 0) fail("unclosed DOCTYPE");
        at = end + 1;
        skipMisc();
    }

    const readElement = () => {
        expect("<");
        const element = {name: readName(), attributes: {}, children: [], text: ""};
        for (;;) {
            const before = at;
            skipBlanks();
            if (source.startsWith("/>", at)) {
                at += 2;
                return element;
            }
            if (source[at] === ">") {
                at++;
                break;
            }
            if (at === before) fail(`expected a blank before an attribute in <${element.name}>`);
            const name = readName();
            skipBlanks();
            expect("=");
            skipBlanks();
            const quote = source[at];
            if (quote !== "\"" && quote !== "'") fail(`unquoted attribute ${name}`);
            const end = source.indexOf(quote, at + 1);
            if (end < 0) fail(`unclosed attribute ${name}`);
            if (Object.prototype.hasOwnProperty.call(element.attributes, name)) {
                fail(`attribute ${name} twice`);
            }
            element.attributes[name] = decode(source.slice(at + 1, end), `in attribute ${name}`,
                declared);
            at = end + 1;
        }
        for (;;) {
            const next = source.indexOf("<", at);
            if (next < 0) fail(`<${element.name}> is never closed`);
            element.text += decode(source.slice(at, next), `in <${element.name}>`, declared);
            at = next;
            if (source.startsWith("</", at)) {
                at += 2;
                const name = readName();
                if (name !== element.name) fail(`</${name}> closes <${element.name}>`);
                skipBlanks();
                expect(">");
                return element;
            } else if (source.startsWith("<!--", at)) {
                skipMisc();
            } else if (source.startsWith("<![CDATA[", at)) {
                const end = source.indexOf("]]>", at);
                if (end < 0) fail("unclosed CDATA");
                element.text += source.slice(at + 9, end);
                at = end + 3;
            } else if (source.startsWith("<?", at)) {
                skipMisc();
            } else {
                element.children.push(readElement());
            }
        }
    };

    if (source[at] !== "<") fail("no root element");
    const root = readElement();
    skipMisc();
    if (at !== source.length) fail("content after the root element");
    return root;
}

function child(element, name) {
    return element.children.find((c) => c.name === name);
}

function children(element, name) {
    return element.children.filter((c) => c.name === name);
}

module.exports = {parseXml, child, children};
