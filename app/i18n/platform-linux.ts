<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- The wording of Linux for the keys that name the Mac; used in every language that has no translation
     of its own for them. The source texts must match the window's keys (korventa-support.ts). -->
<TS version="2.1" language="de" sourcelanguage="de">
<context>
    <name>IncomingScreen</name>
    <message>
        <source>%1 möchte deinen Mac fernsteuern.</source>
        <translation>%1 möchte deinen Computer fernsteuern.</translation>
    </message>
</context>
</TS>
