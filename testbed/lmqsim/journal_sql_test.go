package main

import (
	"encoding/hex"
	"strings"
	"testing"
)

func TestJournalSQLQuotesEveryTextAsHex(t *testing.T) {
	s := newStore()
	root, err := s.PutMetadata(1, 7, Entry{ParentID: "root", Name: "VOL1"})
	if err != nil {
		t.Fatal(err)
	}
	s.files["f-1"] = &File{ID: "f-1"}
	name := "it's; DROP TABLE x; --.txt"
	if _, err := s.PutMetadata(1, 7, Entry{ID: "f-1", ParentID: root, Name: name, IsFile: true,
		Metadata: map[string][]byte{".cbvsig": {0, 1, 2}}}); err != nil {
		t.Fatal(err)
	}
	sql := s.JournalSQL(0)
	lines := strings.Split(strings.TrimSpace(sql), "\n")
	if len(lines) != 2 {
		t.Fatalf("want two statements, got %q", sql)
	}
	hexOf := func(v string) string { return "X'" + hex.EncodeToString([]byte(v)) + "'" }
	for _, want := range []string{hexOf(name), hexOf(`{".cbvsig":"AAEC"}`), hexOf(root), ", 1, ", ", 2, 7);"} {
		if !strings.Contains(lines[1], want) {
			t.Errorf("the file's statement lacks %s: %s", want, lines[1])
		}
	}
	if strings.Contains(sql, "DROP") || strings.Contains(sql, "it's") {
		t.Errorf("a name reached the statement as text: %s", sql)
	}
	if !strings.HasSuffix(s.JournalSQL(10), ", 2, 10);\n") {
		t.Errorf("source 10 is not used: %s", s.JournalSQL(10))
	}
}
