// A board whose firmware says nothing about the mounting: MAG0 has no ROTM, and the driver is told there is no such
// method.
DefinitionBlock ("", "SSDT", 2, "VYBRD", "MAG0", 0x00000001)
{
    Scope (\_SB)
    {
        Device (MAG0)
        {
            Name (_HID, "VYL3310")
            Name (_UID, 0)
        }
    }
}
