// A ROTM with only two rows: the driver refuses the answer as invalid data and reads nothing from it.
DefinitionBlock ("", "SSDT", 2, "VYBRD", "MAG0", 0x00000001)
{
    Scope (\_SB)
    {
        Device (MAG0)
        {
            Name (_HID, "VYL3310")
            Name (_UID, 0)
            Method (ROTM, 0, NotSerialized)
            {
                Return (Package (2) { "1 0 0", "0 1 0" })
            }
        }
    }
}
