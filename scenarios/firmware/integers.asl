// Rows written as integers instead of strings: the driver passes every element over and succeeds, so the first row
// is left cleared and the other two keep what they held.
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
                Return (Package (3) { One, Zero, Zero })
            }
        }
    }
}
