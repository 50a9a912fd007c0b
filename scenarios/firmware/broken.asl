// Firmware that does not compile (a row without its closing quote and a missing comma): loading it is an error that
// names the file and carries iasl's message, never a made-up identity.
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
                Return (Package (3) { "1 0 0" "0 1 0", "0 0 1 })
            }
        }
    }
}
