# GUI tests of the update page (filled below).
