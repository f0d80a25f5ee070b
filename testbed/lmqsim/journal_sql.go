package main

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
	"strings"
)

// JournalSQL renders the journal as the server's database keeps it: one INSERT into
// core_metadata_journal per entry, in order of creation (the time column counts up, so a
// re-uploaded entry is the newest), with the metadata as a JSON object of standard base64
// values. Every text goes in as a hex literal, so no name can change the statement. source
// fills the SOURCE column (the tier's row in policy_tiers); 0 keeps each entry's tier id.
func (s *store) JournalSQL(source int) string {
	s.mu.Lock()
	defer s.mu.Unlock()
	text := func(v string) string { return "CONVERT(X'" + hex.EncodeToString([]byte(v)) + "' USING utf8mb4)" }
	var b strings.Builder
	for i, id := range s.order {
		e := s.journal[id]
		meta, err := json.Marshal(e.Metadata) // []byte values marshal as standard padded base64
		if err != nil || e.Metadata == nil {
			meta = []byte("{}")
		}
		isFile, src := 0, int(e.TierID)
		if e.IsFile {
			isFile = 1
		}
		if source != 0 {
			src = source
		}
		fmt.Fprintf(&b, "INSERT INTO core_metadata_journal (fileid, name, metadata, isfile, parentid, time, SOURCE) "+
			"VALUES (%s, %s, %s, %d, %s, %d, %d);\n", text(e.ID), text(e.Name), text(string(meta)), isFile,
			text(e.ParentID), i+1, src)
	}
	return b.String()
}
