<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de" sourcelanguage="en">
<context>
    <name>Kavren</name>
    <message>
        <source>“%1” asks to control Mixxx</source>
        <translation>„%1“ möchte Mixxx steuern</translation>
    </message>
    <message>
        <source>Open the Kavren Vuvo menu in the system tray to review the request.</source>
        <translation>Öffnen Sie das Kavren-Vuvo-Menü im Systembereich, um die Anfrage zu prüfen.</translation>
    </message>
    <message>
        <source>Diagnostics copied to the clipboard</source>
        <translation>Diagnosedaten in die Zwischenablage kopiert</translation>
    </message>
    <message>
        <source>Paste them into your message or bug report. They hold no keys and no pairing codes; “Show Details” shows everything they hold.</source>
        <translation>Fügen Sie sie in Ihre Nachricht oder Fehlermeldung ein. Sie enthalten keine Schlüssel und keine Kopplungscodes; „Details anzeigen“ zeigt alles, was sie enthalten.</translation>
    </message>
    <message>
        <source>Log: %1
Phones reach this computer on UDP port %2.</source>
        <translation>Protokoll: %1
Handys erreichen diesen Computer über UDP-Port %2.</translation>
    </message>
    <message>
        <source>Allow “%1” to control Mixxx?</source>
        <translation>„%1“ erlauben, Mixxx zu steuern?</translation>
    </message>
    <message>
        <source>Check that the phone shows the same code:</source>
        <translation>Prüfen Sie, ob das Handy denselben Code zeigt:</translation>
    </message>
    <message>
        <source>A phone running Kavren at %1 wants to connect over Wi-Fi. Allow it only if it's yours and the codes match: it will be able to play, stop and mix in Mixxx. Kavren Vuvo remembers it from now on.</source>
        <translation>Ein Handy mit Kavren unter %1 möchte sich über WLAN verbinden. Erlauben Sie es nur, wenn es Ihres ist und die Codes übereinstimmen: Es kann dann in Mixxx abspielen, stoppen und mischen. Kavren Vuvo merkt es sich ab jetzt.</translation>
    </message>
    <message>
        <source>1 more phone is asking to connect; it is shown after this one.</source>
        <translation>Ein weiteres Handy möchte sich verbinden; es wird nach diesem angezeigt.</translation>
    </message>
    <message>
        <source>%1 more phones are asking to connect; each is shown in turn after this one.</source>
        <translation>%1 weitere Handys möchten sich verbinden; sie werden nach diesem der Reihe nach angezeigt.</translation>
    </message>
    <message>
        <source>A phone running an older Kavren app at %1 wants to connect over Wi-Fi. No code can be compared, and its key will travel unprotected over the network. Allow it only if it's yours: it will be able to play, stop and mix in Mixxx. Kavren Vuvo remembers it from now on.</source>
        <translation>Ein Handy mit einer älteren Kavren-App unter %1 möchte sich über WLAN verbinden. Es kann kein Code verglichen werden, und sein Schlüssel wird ungeschützt über das Netzwerk übertragen. Erlauben Sie es nur, wenn es Ihres ist: Es kann dann in Mixxx abspielen, stoppen und mischen. Kavren Vuvo merkt es sich ab jetzt.</translation>
    </message>
    <message>
        <source>Code %1. Allow it only if the phone shows the same code.</source>
        <translation>Code %1. Erlauben Sie es nur, wenn das Handy denselben Code zeigt.</translation>
    </message>
    <message>
        <source>Phone at %1, over Wi-Fi, with an older app: no code to compare, its key travels unprotected. Allow it only if it's yours.</source>
        <translation>Handy unter %1, über WLAN, mit einer älteren App: kein Code zum Vergleichen, sein Schlüssel wird ungeschützt übertragen. Erlauben Sie es nur, wenn es Ihres ist.</translation>
    </message>
    <message>
        <source>Approved phones are kept in a private file (keyring not available)</source>
        <translation>Erlaubte Handys werden in einer privaten Datei gespeichert (kein Schlüsselbund verfügbar)</translation>
    </message>
    <message>
        <source>Review request…</source>
        <translation>Anfrage prüfen …</translation>
    </message>
    <message>
        <source>Don't Allow</source>
        <translation>Nicht erlauben</translation>
    </message>
    <message>
        <source>Allow</source>
        <translation>Erlauben</translation>
    </message>
    <message>
        <source>“%1” is approved</source>
        <translation>„%1“ ist zugelassen</translation>
    </message>
    <message>
        <source>It can control Mixxx now; Kavren Vuvo remembers it.</source>
        <translation>Es kann Mixxx jetzt steuern; Kavren Vuvo merkt es sich.</translation>
    </message>
    <message>
        <source> Allow?</source>
        <translation> Erlauben?</translation>
    </message>
    <message>
        <source>Kavren Vuvo — “%1” asks to control Mixxx. Click to review.</source>
        <translation>Kavren Vuvo – „%1“ möchte Mixxx steuern. Zum Prüfen klicken.</translation>
    </message>
    <message>
        <source>Kavren Vuvo — the MIDI port couldn't start. Click for what to do.</source>
        <translation>Kavren Vuvo – der MIDI-Port konnte nicht starten. Klicken, um zu sehen, was zu tun ist.</translation>
    </message>
    <message>
        <source>Kavren Vuvo — playing nicely</source>
        <translation>Kavren Vuvo – alles läuft</translation>
    </message>
    <message>
        <source>Kavren Vuvo — click for what's missing</source>
        <translation>Kavren Vuvo – klicken, um zu sehen, was fehlt</translation>
    </message>
    <message>
        <source>“%1” asks to control Mixxx · code %2</source>
        <translation>„%1“ möchte Mixxx steuern · Code %2</translation>
    </message>
    <message>
        <source>Phone at %1, over Wi-Fi. Allow it only if it's yours and shows code %2.</source>
        <translation>Handy unter %1, über WLAN. Erlauben Sie es nur, wenn es Ihres ist und Code %2 zeigt.</translation>
    </message>
    <message>
        <source>Phone: %1</source>
        <translation>Handy: %1</translation>
    </message>
    <message>
        <source>Phone: not connected</source>
        <translation>Handy: nicht verbunden</translation>
    </message>
    <message>
        <source>Wi-Fi and Bluetooth start once the MIDI port is up.</source>
        <translation>WLAN und Bluetooth starten, sobald der MIDI-Port läuft.</translation>
    </message>
    <message>
        <source>Open Kavren on the phone › Settings › choose Wi-Fi (same network as this computer).</source>
        <translation>Öffnen Sie Kavren auf dem Handy › Einstellungen › wählen Sie WLAN (dasselbe Netz wie dieser Computer).</translation>
    </message>
    <message>
        <source>Phone doesn't find this computer? Let UDP port %1 through the firewall.</source>
        <translation>Das Handy findet diesen Computer nicht? Geben Sie UDP-Port %1 in der Firewall frei.</translation>
    </message>
    <message>
        <source>Wi-Fi is off: UDP port %1 couldn't be opened (another program may hold it; the log says why). Bluetooth still works.</source>
        <translation>WLAN ist aus: UDP-Port %1 ließ sich nicht öffnen (vielleicht belegt ihn ein anderes Programm; das Protokoll sagt, warum). Bluetooth funktioniert weiterhin.</translation>
    </message>
    <message>
        <source>Mixxx: answering</source>
        <translation>Mixxx: antwortet</translation>
    </message>
    <message>
        <source>Mixxx: not open</source>
        <translation>Mixxx: nicht geöffnet</translation>
    </message>
    <message>
        <source>Open Mixxx.</source>
        <translation>Öffnen Sie Mixxx.</translation>
    </message>
    <message>
        <source>Mixxx was opened before Kavren Vuvo</source>
        <translation>Mixxx wurde vor Kavren Vuvo geöffnet</translation>
    </message>
    <message>
        <source>Quit and reopen Mixxx so it sees the “Kavren Vuvo” port.</source>
        <translation>Beenden Sie Mixxx und öffnen Sie es neu, damit es den Port „Kavren Vuvo“ sieht.</translation>
    </message>
    <message>
        <source>Mixxx: not answering</source>
        <translation>Mixxx: antwortet nicht</translation>
    </message>
    <message>
        <source>Mixxx › Options › Preferences › Controllers › “Kavren Vuvo” › load “Kavren” › Enabled › Apply.</source>
        <translation>Mixxx › Optionen › Einstellungen › Controller › „Kavren Vuvo“ › „Kavren“ laden › Aktiviert › Übernehmen.</translation>
    </message>
    <message>
        <source>Mixxx: open — waiting for the phone</source>
        <translation>Mixxx: geöffnet – wartet auf das Handy</translation>
    </message>
    <message>
        <source>Mixxx mapping: installing…</source>
        <translation>Mixxx-Mapping: wird installiert …</translation>
    </message>
    <message>
        <source>Copying the mapping into Mixxx's settings folder.</source>
        <translation>Das Mapping wird in den Einstellungsordner von Mixxx kopiert.</translation>
    </message>
    <message>
        <source>Mixxx mapping: not installed</source>
        <translation>Mixxx-Mapping: nicht installiert</translation>
    </message>
    <message>
        <source>Mixxx mapping: installed</source>
        <translation>Mixxx-Mapping: installiert</translation>
    </message>
    <message>
        <source>Mixxx mapping: Mixxx not found</source>
        <translation>Mixxx-Mapping: Mixxx nicht gefunden</translation>
    </message>
    <message>
        <source>Install Mixxx and open it once, then click “Install mapping”.</source>
        <translation>Installieren Sie Mixxx und öffnen Sie es einmal, dann klicken Sie auf „Mapping installieren“.</translation>
    </message>
    <message>
        <source>Linux's MIDI sequencer isn't loaded. Run “sudo modprobe snd-seq” in a terminal: the port comes up by itself as soon as it is loaded.</source>
        <translation>Der MIDI-Sequencer von Linux ist nicht geladen. Führen Sie „sudo modprobe snd-seq“ in einem Terminal aus: Der Port startet von selbst, sobald er geladen ist.</translation>
    </message>
    <message>
        <source>You aren't allowed to use MIDI yet. Run “sudo usermod -aG audio $USER” in a terminal, log out and back in, then start Kavren Vuvo again.</source>
        <translation>Sie dürfen MIDI noch nicht benutzen. Führen Sie „sudo usermod -aG audio $USER“ in einem Terminal aus, melden Sie sich ab und wieder an und starten Sie Kavren Vuvo dann neu.</translation>
    </message>
    <message>
        <source>Linux's MIDI system refused the port. Choose “Try the MIDI port again”; if it fails again, the log says more.</source>
        <translation>Das MIDI-System von Linux hat den Port abgelehnt. Wählen Sie „MIDI-Port erneut versuchen“; scheitert es wieder, steht mehr im Protokoll.</translation>
    </message>
    <message>
        <source>This computer: %1 · UDP port %2</source>
        <translation>Dieser Computer: %1 · UDP-Port %2</translation>
    </message>
    <message>
        <source>MIDI port couldn't start</source>
        <translation>MIDI-Port konnte nicht starten</translation>
    </message>
    <message>
        <source>Error: %1</source>
        <translation>Fehler: %1</translation>
    </message>
    <message>
        <source>Try the MIDI port again</source>
        <translation>MIDI-Port erneut versuchen</translation>
    </message>
    <message>
        <source>Install mapping again</source>
        <translation>Mapping erneut installieren</translation>
    </message>
    <message>
        <source>Show mapping files</source>
        <translation>Mapping-Dateien zeigen</translation>
    </message>
    <message>
        <source>Show log</source>
        <translation>Protokoll zeigen</translation>
    </message>
    <message>
        <source>Copy diagnostics</source>
        <translation>Diagnosedaten kopieren</translation>
    </message>
    <message>
        <source>Forget approved phones (%1)</source>
        <translation>Zugelassene Handys vergessen (%1)</translation>
    </message>
    <message>
        <source>No approved phones</source>
        <translation>Keine zugelassenen Handys</translation>
    </message>
    <message>
        <source>Open at login</source>
        <translation>Bei der Anmeldung öffnen</translation>
    </message>
    <message>
        <source>About Kavren Vuvo</source>
        <translation>Über Kavren Vuvo</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Stop Kavren Vuvo</source>
        <translation>Kavren Vuvo stoppen</translation>
    </message>
    <message>
        <source>Stop Kavren Vuvo while Mixxx is open?</source>
        <translation>Kavren Vuvo stoppen, während Mixxx geöffnet ist?</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>Stoppen</translation>
    </message>
    <message>
        <source>Forget “%1”</source>
        <translation>„%1“ vergessen</translation>
    </message>
    <message>
        <source>Forget “%1”?</source>
        <translation>„%1“ vergessen?</translation>
    </message>
    <message>
        <source>Forget</source>
        <translation>Vergessen</translation>
    </message>
    <message>
        <source>It will have to be approved again on this computer the next time it connects over Wi-Fi.</source>
        <translation>Es muss auf diesem Computer erneut zugelassen werden, wenn es sich das nächste Mal über WLAN verbindet.</translation>
    </message>
    <message>
        <source>Kavren Vuvo stopped</source>
        <translation>Kavren Vuvo wurde beendet</translation>
    </message>
    <message>
        <source>Mixxx lost the “Kavren Vuvo” port and the phone stopped working. The tray looks for Kavren Vuvo again for a few seconds; starting Kavren Vuvo brings it back.</source>
        <translation>Mixxx hat den Port „Kavren Vuvo“ verloren, das Handy funktioniert nicht mehr. Das Symbol sucht Kavren Vuvo noch einige Sekunden lang; ein Start von Kavren Vuvo bringt es zurück.</translation>
    </message>
    <message>
        <source>Wi-Fi is off: UDP port %1 is in use by “%2”. Quit that program: Wi-Fi comes on by itself once the port is free. Bluetooth still works.</source>
        <translation>WLAN ist aus: UDP-Port %1 wird von „%2“ benutzt. Beenden Sie dieses Programm: WLAN geht von selbst an, sobald der Port frei ist. Bluetooth funktioniert weiterhin.</translation>
    </message>
    <message>
        <source>Wi-Fi is off: another copy of Kavren Vuvo (another login or a service) uses UDP port %1. Quit it: Wi-Fi comes on here by itself once the port is free. Bluetooth still works.</source>
        <translation>WLAN ist aus: Eine andere Kopie von Kavren Vuvo (eine andere Anmeldung oder ein Dienst) benutzt UDP-Port %1. Beenden Sie sie: WLAN geht hier von selbst an, sobald der Port frei ist. Bluetooth funktioniert weiterhin.</translation>
    </message>
    <message>
        <source>Quit Kavren Vuvo</source>
        <translation>Kavren Vuvo beenden</translation>
    </message>
    <message>
        <source>Kavren Vuvo is running</source>
        <translation>Kavren Vuvo läuft</translation>
    </message>
    <message>
        <source>Kavren Vuvo lives in the system tray (the dial icon): click it for its state and the status window.</source>
        <translation>Kavren Vuvo wohnt im Systembereich (das Drehregler-Symbol): Ein Klick darauf zeigt den Zustand und das Statusfenster.</translation>
    </message>
    <message>
        <source>2. On the phone: open Kavren › Settings › choose Wi-Fi (same network as this computer).</source>
        <translation>2. Auf dem Handy: Öffnen Sie Kavren › Einstellungen › wählen Sie WLAN (dasselbe Netz wie dieser Computer).</translation>
    </message>
    <message>
        <source>1. Start Kavren Vuvo before Mixxx, then in Mixxx: Options › Preferences › Controllers › “Kavren Vuvo” › load the “Kavren” mapping › Enabled › Apply. (Only once.)</source>
        <translation>1. Starten Sie Kavren Vuvo vor Mixxx, dann in Mixxx: Optionen › Einstellungen › Controller › „Kavren Vuvo“ › Mapping „Kavren“ laden › Aktiviert › Übernehmen. (Nur einmal.)</translation>
    </message>
    <message>
        <source>Mixxx can't see Kavren Vuvo, and phones can't connect, until it does.</source>
        <translation>Bis dahin sieht Mixxx Kavren Vuvo nicht, und Handys können sich nicht verbinden.</translation>
    </message>
    <message>
        <source>The Mixxx mapping is installed.</source>
        <translation>Das Mixxx-Mapping ist installiert.</translation>
    </message>
    <message>
        <source>The Mixxx mapping is being installed; the status window shows when it is done.</source>
        <translation>Das Mixxx-Mapping wird gerade installiert; das Statusfenster zeigt, wann es fertig ist.</translation>
    </message>
    <message>
        <source>Mixxx wasn't found, so its mapping isn't installed yet: install Mixxx, open it once, then choose “Install mapping” in the status window.</source>
        <translation>Mixxx wurde nicht gefunden, daher ist sein Mapping noch nicht installiert: Installieren Sie Mixxx, öffnen Sie es einmal und wählen Sie dann „Mapping installieren“ im Statusfenster.</translation>
    </message>
    <message>
        <source>The Mixxx mapping couldn't be installed: the status window says why.</source>
        <translation>Das Mixxx-Mapping konnte nicht installiert werden: Das Statusfenster sagt, warum.</translation>
    </message>
    <message>
        <source>Open Kavren Vuvo at login (recommended)</source>
        <translation>Kavren Vuvo bei der Anmeldung öffnen (empfohlen)</translation>
    </message>
    <message>
        <source>Got it</source>
        <translation>Verstanden</translation>
    </message>
    <message>
        <source>Forget every approved phone?</source>
        <translation>Alle zugelassenen Handys vergessen?</translation>
    </message>
    <message>
        <source>Each phone will have to be approved again on this computer the next time it connects over Wi-Fi.</source>
        <translation>Jedes Handy muss auf diesem Computer erneut zugelassen werden, wenn es sich das nächste Mal über WLAN verbindet.</translation>
    </message>
    <message>
        <source>Forget</source>
        <translation>Vergessen</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Quit Kavren Vuvo while Mixxx is open?</source>
        <translation>Kavren Vuvo beenden, während Mixxx geöffnet ist?</translation>
    </message>
    <message>
        <source>Mixxx will lose the Kavren Vuvo port and the phone stops working until you restart Mixxx.</source>
        <translation>Mixxx verliert den Port „Kavren Vuvo“, und das Handy funktioniert erst wieder, wenn Sie Mixxx neu starten.</translation>
    </message>
    <message>
        <source>Keep running</source>
        <translation>Weiterlaufen lassen</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Connects the Kavren DJ controller app on your phone to Mixxx.</source>
        <translation>Verbindet die DJ-Controller-App Kavren auf Ihrem Handy mit Mixxx.</translation>
    </message>
    <message>
        <source>This desktop shows no system tray, so Kavren Vuvo shows its status in a small window instead. Close it whenever you like: starting Kavren Vuvo again from the applications menu brings it back. (On GNOME, the “AppIndicator and KStatusNotifierItem Support” extension adds a tray.)</source>
        <translation>Diese Arbeitsumgebung hat keinen Systembereich, daher zeigt Kavren Vuvo seinen Status stattdessen in einem kleinen Fenster. Schließen Sie es, wann Sie wollen: Ein erneuter Start von Kavren Vuvo aus dem Anwendungsmenü holt es zurück. (Unter GNOME fügt die Erweiterung „AppIndicator and KStatusNotifierItem Support“ einen Systembereich hinzu.)</translation>
    </message>
    <message>
        <source>Wi-Fi is starting…</source>
        <translation>WLAN startet …</translation>
    </message>
    <message>
        <source>Wi-Fi is off: UDP port %1 is in use by “%2”. Quit that program, then start Kavren Vuvo again. Bluetooth still works.</source>
        <translation>WLAN ist aus: UDP-Port %1 wird von „%2“ benutzt. Beenden Sie dieses Programm und starten Sie Kavren Vuvo dann neu. Bluetooth funktioniert weiterhin.</translation>
    </message>
    <message>
        <source>Status and settings…</source>
        <translation>Status und Einstellungen …</translation>
    </message>
    <message>
        <source>Install mapping</source>
        <translation>Mapping installieren</translation>
    </message>
    <message>
        <source>Phone at %1, over Wi-Fi. Allow it only if it's yours.</source>
        <translation>Handy unter %1, über WLAN. Erlauben Sie es nur, wenn es Ihres ist.</translation>
    </message>
    <message>
        <source>Kavren Vuvo's MIDI port couldn't start</source>
        <translation>Der MIDI-Port von Kavren Vuvo konnte nicht starten</translation>
    </message>
    <message>
        <source>To play:</source>
        <translation>Zum Spielen:</translation>
    </message>
    <message>
        <source>Once the MIDI port is up:</source>
        <translation>Sobald der MIDI-Port läuft:</translation>
    </message>
    <message>
        <source>If the phone doesn't find this computer, type in one of its addresses and UDP port %1:</source>
        <translation>Findet das Handy diesen Computer nicht, geben Sie eine seiner Adressen und UDP-Port %1 ein:</translation>
    </message>
    <message>
        <source>Free software under the GNU General Public License, version 2 or later.</source>
        <translation>Freie Software unter der GNU General Public License, Version 2 oder später.</translation>
    </message>
    <message>
        <source>The MIDI port still couldn't start</source>
        <translation>Der MIDI-Port konnte wieder nicht starten</translation>
    </message>
</context>
</TS>