#!/usr/bin/env python3
"""Phones and a desktop on BlueZ's virtual controllers, for the Bluetooth VM stage.

Each phone is one controller acting as a BLE-MIDI peripheral, as the phone app does: a GATT
application with the MIDI service and its one characteristic (read, write without response,
notify) and an LE advertisement with the phone's name. The last controller is the desktop's,
the central that finds and connects the phones; BlueZ's MIDI plugin then gives each connected
phone a sequencer port.

Usage: ble_midi_phones.py COMMAND_FILE CENTRAL_ADAPTER ADAPTER=NAME...
    e.g. ble_midi_phones.py /tmp/x/commands hci2 hci0="Kavren DJ" hci1="..."

Commands are lines appended to COMMAND_FILE (the VM has no named pipes on its shared /tmp);
phones are named by their adapter:
    connect hci0        the desktop connects the phone (discovering it first)
    disconnect hci0     the desktop lets go of it
    send hci0 90 3c 7f  the phone notifies these MIDI bytes in one BLE-MIDI packet
    burst hci0 300      the phone notifies 300 numbered messages, one packet each, back to
                        back: message i is control 0x21 on channel i // 128, value i % 128
    quit
It prints, one line each:
    ready                                    every phone registered and advertising
    connected hci0 | disconnected hci0       the desktop's call came back
    failed hci0 connect: ERROR
    notifying hci0                           the desktop subscribed to the phone's MIDI
    write hci0 80 80 b0 07 40                a packet the desktop wrote to the characteristic
    midi hci0 b0 07 40                       each MIDI message in it
    named hci0 NAME                          the desktop learnt the phone's (new) name
"""

import sys

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = "org.bluez"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
MIDI_SERVICE = "03b80e5a-ede8-4b33-a751-6ce34ec4c700"
MIDI_IO = "7772e5db-3868-4112-a1a9-f2669d106bf3"


def say(line):
    print(line, flush=True)


def hex_bytes(data):
    return " ".join("%02x" % b for b in data)


def midi_messages(packet):
    """The MIDI messages of one BLE-MIDI packet: a header byte, a timestamp byte, then messages
    with running status. A byte with the top bit set between messages is a timestamp when a
    status byte follows it, else a status byte: BlueZ writes a new status without a timestamp
    when the time has not moved ("21 7f b1 21 00"), and never a timestamp before running
    status. System exclusive is not needed here."""
    messages = []
    status = None
    i = 1
    while i < len(packet):
        if packet[i] & 0x80:
            if i + 1 < len(packet) and packet[i + 1] & 0x80 or status is None:
                i += 1  # timestamp
            if i < len(packet) and packet[i] & 0x80:
                status = packet[i]
                i += 1
        if status is None or status >= 0xF0:
            break
        length = 1 if status & 0xF0 in (0xC0, 0xD0) else 2
        messages.append(bytes([status]) + bytes(packet[i:i + length]))
        i += length
    return messages


def numbered(i):
    """Message i of a burst: control 0x21 on channel i // 128 with the value i % 128."""
    return bytes([0xB0 | (i // 128), 0x21, i % 128])


class InvalidArgs(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.InvalidArgs"


class PropertyObject(dbus.service.Object):
    interface = None

    def __init__(self, bus, path):
        self.path = path
        super().__init__(bus, path)

    def properties(self):
        raise NotImplementedError

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != self.interface:
            raise InvalidArgs()
        return self.properties()

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Characteristic(PropertyObject):
    interface = "org.bluez.GattCharacteristic1"

    def __init__(self, bus, path, service, adapter):
        super().__init__(bus, path)
        self.service = service
        self.adapter = adapter
        self.notifying = False

    def properties(self):
        return {
            "Service": dbus.ObjectPath(self.service.path),
            "UUID": MIDI_IO,
            "Flags": dbus.Array(["read", "write-without-response", "notify"], signature="s"),
        }

    @dbus.service.method("org.bluez.GattCharacteristic1", in_signature="a{sv}",
                         out_signature="ay")
    def ReadValue(self, options):
        # A read answers with no MIDI, as BLE-MIDI asks.
        return dbus.Array([], signature="y")

    @dbus.service.method("org.bluez.GattCharacteristic1", in_signature="aya{sv}")
    def WriteValue(self, value, options):
        packet = bytes(value)
        say("write %s %s" % (self.adapter, hex_bytes(packet)))
        for message in midi_messages(packet):
            say("midi %s %s" % (self.adapter, hex_bytes(message)))

    @dbus.service.method("org.bluez.GattCharacteristic1")
    def StartNotify(self):
        self.notifying = True
        say("notifying %s" % self.adapter)

    @dbus.service.method("org.bluez.GattCharacteristic1")
    def StopNotify(self):
        self.notifying = False

    def notify(self, midi):
        # Header and timestamp bytes with the timestamp 0, then the message.
        packet = bytes([0x80, 0x80]) + midi
        self.PropertiesChanged(self.interface,
                               {"Value": dbus.Array(packet, signature="y")}, [])
        return self.notifying


class Service(PropertyObject):
    interface = "org.bluez.GattService1"

    def properties(self):
        return {"UUID": MIDI_SERVICE, "Primary": True}


class Application(dbus.service.Object):
    def __init__(self, bus, path, adapter):
        self.path = path
        super().__init__(bus, path)
        self.service = Service(bus, path + "/service0")
        self.characteristic = Characteristic(bus, path + "/service0/char0", self.service, adapter)

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {
            dbus.ObjectPath(o.path): {o.interface: o.properties()}
            for o in (self.service, self.characteristic)
        }


class Advertisement(PropertyObject):
    interface = "org.bluez.LEAdvertisement1"

    def __init__(self, bus, path, name):
        super().__init__(bus, path)
        self.name = name

    def properties(self):
        return {
            "Type": "peripheral",
            "ServiceUUIDs": dbus.Array([MIDI_SERVICE], signature="s"),
            "LocalName": dbus.String(self.name),
        }

    @dbus.service.method("org.bluez.LEAdvertisement1")
    def Release(self):
        pass


class World:
    def __init__(self, bus, commands, central, phones):
        self.bus = bus
        self.commands = commands
        self.offset = 0
        self.central = central
        self.phones = phones  # adapter -> name
        self.apps = {}
        self.pending = len(phones) * 2
        self.loop = GLib.MainLoop()

    def adapter(self, name):
        return self.bus.get_object(BLUEZ, "/org/bluez/" + name)

    def set(self, adapter, prop, value):
        self.adapter(adapter).Set("org.bluez.Adapter1", prop, value,
                                  dbus_interface=PROPERTIES)

    def address(self, adapter):
        return str(self.adapter(adapter).Get("org.bluez.Adapter1", "Address",
                                             dbus_interface=PROPERTIES))

    def start(self):
        for adapter in [self.central, *self.phones]:
            self.set(adapter, "Powered", dbus.Boolean(True))
        for n, (adapter, name) in enumerate(self.phones.items()):
            # The name the desktop reads from the phone's GAP service once connected.
            self.set(adapter, "Alias", dbus.String(name))
            app = Application(self.bus, "/kavren/phone%d" % n, adapter)
            self.apps[adapter] = app
            ad = Advertisement(self.bus, "/kavren/phone%d/advertisement" % n, name)
            obj = self.adapter(adapter)
            obj.RegisterApplication(app.path, {}, dbus_interface="org.bluez.GattManager1",
                                    reply_handler=self.registered,
                                    error_handler=self.failure("register " + adapter))
            obj.RegisterAdvertisement(ad.path, {},
                                      dbus_interface="org.bluez.LEAdvertisingManager1",
                                      reply_handler=self.registered,
                                      error_handler=self.failure("advertise " + adapter))
        self.by_address = {self.address(a): a for a in self.phones}
        self.bus.add_signal_receiver(self.changed, dbus_interface=PROPERTIES,
                                     signal_name="PropertiesChanged", arg0="org.bluez.Device1",
                                     path_keyword="path")
        central = self.adapter(self.central)
        central.SetDiscoveryFilter({"Transport": "le"}, dbus_interface="org.bluez.Adapter1")
        central.StartDiscovery(dbus_interface="org.bluez.Adapter1")
        GLib.timeout_add(50, self.poll)

    def changed(self, interface, changed, invalidated, path=None):
        prefix = "/org/bluez/%s/dev_" % self.central
        if "Name" not in changed or not path or not path.startswith(prefix):
            return
        phone = self.by_address.get(path[len(prefix):].replace("_", ":"))
        if phone:
            say("named %s %s" % (phone, changed["Name"]))

    def registered(self):
        self.pending -= 1
        if self.pending == 0:
            say("ready")

    def failure(self, what):
        def fail(error):
            say("failed %s: %s" % (what, error))
        return fail

    def device(self, adapter):
        path = "/org/bluez/%s/dev_%s" % (self.central, self.address(adapter).replace(":", "_"))
        return self.bus.get_object(BLUEZ, path)

    def ready_to_connect(self, adapter):
        """Discovered, and not connected (any more)."""
        try:
            return not self.device(adapter).Get("org.bluez.Device1", "Connected",
                                                dbus_interface=PROPERTIES)
        except dbus.exceptions.DBusException:
            return False

    def connect(self, adapter, tries=400):
        # Discovery finds the phone within a few seconds; until then there is no device. A
        # connect while the last link is still going down would be answered without a link.
        if not self.ready_to_connect(adapter):
            if tries == 0:
                say("failed %s connect: not discovered, or still connected" % adapter)
            else:
                GLib.timeout_add(50, lambda: self.connect(adapter, tries - 1) and False)
            return False
        self.device(adapter).Connect(dbus_interface="org.bluez.Device1",
                                     reply_handler=lambda: say("connected " + adapter),
                                     error_handler=self.failure(adapter + " connect"))
        return False

    def disconnect(self, adapter):
        self.device(adapter).Disconnect(dbus_interface="org.bluez.Device1",
                                        reply_handler=lambda: say("disconnected " + adapter),
                                        error_handler=self.failure(adapter + " disconnect"))

    def poll(self):
        try:
            with open(self.commands, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return True
        end = data.rfind(b"\n")
        if end < 0:
            return True
        self.offset += end + 1
        for line in data[:end].decode().splitlines():
            words = line.split()
            if not words:
                continue
            if words[0] == "quit":
                self.loop.quit()
                return False
            if words[0] == "connect":
                self.connect(words[1])
            elif words[0] == "disconnect":
                self.disconnect(words[1])
            elif words[0] == "send":
                app = self.apps[words[1]]
                if not app.characteristic.notify(bytes(int(w, 16) for w in words[2:])):
                    say("send %s: nobody subscribed" % words[1])
            elif words[0] == "burst":
                # All queued on the bus in one go, so that BlueZ has them waiting together,
                # which is where more than one ATT bearer could take them out of turn.
                app = self.apps[words[1]]
                for i in range(int(words[2])):
                    app.characteristic.notify(numbered(i))
                say("burst %s %s" % (words[1], words[2]))
        return True


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    phones = dict(arg.split("=", 1) for arg in sys.argv[3:])
    world = World(bus, sys.argv[1], sys.argv[2], phones)
    world.start()
    world.loop.run()


if __name__ == "__main__":
    main()
