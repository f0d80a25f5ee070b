package main

import (
	"encoding/binary"
	"errors"
	"strconv"
	"strings"
	"testing"
	"unicode/utf16"
)

func TestTranslate(t *testing.T) {
	s := func(v string) value { return value{Kind: valString, Str: v} }
	n := func(v int64) value { return value{Kind: valInt, Int: v} }
	p12 := map[string]value{"@p1": s("ab"), "@p2": n(2000)}
	cases := []struct {
		name   string
		text   string
		params map[string]value
		want   string // the MariaDB text, or the error number as "error N"
	}{
		{"paging", "SELECT fileid FROM t WHERE parentid = @P1 ORDER by fileid ASC OFFSET @P2 ROWS FETCH NEXT 1000 ROWS ONLY",
			p12, "SELECT fileid FROM t WHERE parentid = CONVERT(X'6162' USING utf8mb4) ORDER by fileid ASC LIMIT 1000 OFFSET 2000"},
		{"offset given as text", "SELECT a FROM t ORDER BY a OFFSET @P1 ROWS FETCH FIRST 5 ROW ONLY",
			map[string]value{"@p1": s(" 10 ")}, "SELECT a FROM t ORDER BY a LIMIT 5 OFFSET 10"},
		{"offset not a number", "SELECT a FROM t ORDER BY a OFFSET @P1 ROWS FETCH NEXT 5 ROWS ONLY",
			map[string]value{"@p1": s("1; DROP TABLE t")}, "error 10744"},
		{"negative offset", "SELECT a FROM t ORDER BY a OFFSET -1 ROWS FETCH NEXT 5 ROWS ONLY", nil, "error 10744"},
		{"top", "SELECT TOP 1 fileid from t where name=@P1 ORDER BY time DESC;",
			map[string]value{"@p1": s("x")}, "SELECT fileid from t where name=CONVERT(X'78' USING utf8mb4) ORDER BY time DESC LIMIT 1"},
		{"top in parentheses", "select top (3) a from t", nil, "select a from t LIMIT 3"},
		{"top and offset", "SELECT TOP 1 a FROM t ORDER BY a OFFSET 1 ROWS FETCH NEXT 1 ROWS ONLY", nil, "error 102"},
		{"quotes in a value stay data", "SELECT a FROM t WHERE name = @P1",
			map[string]value{"@p1": s("x' OR '1'='1")}, "SELECT a FROM t WHERE name = CONVERT(X'7827204F52202731273D2731' USING utf8mb4)"},
		{"empty text and NULL", "UPDATE t SET a = @a WHERE b = @b",
			map[string]value{"@a": s(""), "@b": {}}, "UPDATE t SET a = '' WHERE b = NULL"},
		{"a name in quotes is no parameter", "SELECT '@P1', \"@P1\" FROM t WHERE a = @P1 -- @P9\n",
			map[string]value{"@p1": n(7)}, "SELECT '@P1', \"@P1\" FROM t WHERE a = 7 -- @P9"},
		{"brackets", "SELECT [time], [a\"b] FROM t", nil, `SELECT "time", "a""b" FROM t`},
		{"undeclared", "SELECT a FROM t WHERE a = @P3", p12, "error 137"},
		{"system variable", "SELECT @@VERSION", nil, "error 2812"},
		{"unclosed quote", "SELECT a FROM t WHERE a = 'x", nil, "error 102"},
		{"not supported", "DELETE FROM t", nil, "error 2812"},
		{"a second statement", "UPDATE t SET a = 1; DELETE FROM t", nil, "error 102"},
		{"a semicolon in a value or a literal", "SELECT a FROM t WHERE b = ';' AND c = @P1",
			map[string]value{"@p1": s(";")}, "SELECT a FROM t WHERE b = ';' AND c = CONVERT(X'3B' USING utf8mb4)"},
		{"empty", " ; ", nil, "error 102"},
		{"session settings", "SET TEXTSIZE 2147483647", nil, ""},
		{"columns of a prepared query", "SELECT a FROM t WHERE b = @P1 ORDER BY a OFFSET @P2 ROWS FETCH NEXT 1000 ROWS ONLY",
			describeParams([]string{"@p1", "@p2"}), "SELECT a FROM t WHERE b = NULL ORDER BY a LIMIT 1000 OFFSET 0"},
		{"a NULL row count outside that", "SELECT a FROM t ORDER BY a OFFSET @P1 ROWS FETCH NEXT 1 ROWS ONLY",
			map[string]value{"@p1": {}}, "error 10744"},
	}
	for _, c := range cases {
		st, err := translate(c.text, c.params)
		got := st.SQL
		if err != nil {
			var se *sqlError
			if !errors.As(err, &se) {
				t.Errorf("%s: error of the wrong kind: %v", c.name, err)
				continue
			}
			got = "error " + strconv.Itoa(int(se.Number))
		}
		if got != c.want {
			t.Errorf("%s:\n got %s\nwant %s", c.name, got, c.want)
		}
	}
}

func TestParamNamesAndBinding(t *testing.T) {
	names := paramNames("@P1 nvarchar(4000),@P2 int, @Name decimal(10,2)")
	if strings.Join(names, ",") != "@p1,@p2,@name" {
		t.Fatalf("names %v", names)
	}
	// Unnamed values take the declared names in order; a named one keeps its name.
	m, err := bind(names, []param{{Value: value{Kind: valInt, Int: 1}}, {Name: "@Name", Value: value{Kind: valText, Str: "1.50"}},
		{Name: "@P2", Value: value{Kind: valInt, Int: 2}}})
	if err != nil || m["@p1"].Int != 1 || m["@p2"].Int != 2 || m["@name"].Str != "1.50" {
		t.Fatalf("bound %v, %v", m, err)
	}
	if _, err := bind(names, []param{{Value: value{Kind: valInt, Int: 1}}}); err == nil {
		t.Error("a missing value was not reported")
	}
	if _, err := bind(nil, []param{{Value: value{Kind: valInt, Int: 1}}}); err == nil {
		t.Error("a value too many was not reported")
	}
}

// rpcBuilder writes RPC requests as a driver does.
type rpcBuilder struct{ buf }

func (r *rpcBuilder) nvarchar(name, v string, max bool) {
	r.bVarchar(name)
	r.u8(0)
	r.u8(tNVarChar)
	u := ucs2(v)
	if max {
		r.u16(0xFFFF)
		r.b = append(r.b, collation...)
		r.u64(uint64(len(u)))
		r.u32(uint32(len(u) / 2)) // two chunks
		r.b = append(r.b, u[:len(u)/2]...)
		r.u32(uint32(len(u) - len(u)/2))
		r.b = append(r.b, u[len(u)/2:]...)
		r.u32(0)
		return
	}
	r.u16(8000)
	r.b = append(r.b, collation...)
	r.u16(uint16(len(u)))
	r.b = append(r.b, u...)
}

func TestParseRPC(t *testing.T) {
	var r rpcBuilder
	r.u32(22) // all headers: one transaction descriptor header
	r.u32(18)
	r.u16(2)
	r.u64(0)
	r.u32(1)
	r.u16(0xFFFF)
	r.u16(procExecuteSQL)
	r.u16(0)
	r.nvarchar("", "SELECT a FROM t WHERE b = @P1 AND c = @P2 AND d = @P3 AND e = @P4", false)
	r.nvarchar("", "@P1 nvarchar(max),@P2 int,@P3 int,@P4 decimal(5,2)", false)
	r.nvarchar("@P1", "naïve 'x'", true)
	// @P2 int: 7; @P3 int: NULL
	r.bVarchar("@P2")
	r.b = append(r.b, 0, tIntN, 4, 4, 7, 0, 0, 0)
	r.bVarchar("@P3")
	r.b = append(r.b, 0, tIntN, 4, 0)
	// @P4 decimal(5,2): -123.45
	r.bVarchar("@P4")
	r.b = append(r.b, 0, tDecimalN, 5, 5, 2, 5, 0, 0x39, 0x30, 0, 0)
	separator := len(r.b)
	r.u8(0xFF)
	r.u16(4)
	r.b = append(r.b, ucs2("proc")...)
	r.u16(0)

	calls, err := parseRPC(r.b)
	if err != nil {
		t.Fatal(err)
	}
	if len(calls) != 2 || calls[0].Proc != procExecuteSQL || calls[1].Name != "proc" || calls[1].Proc != 0 {
		t.Fatalf("calls %+v", calls)
	}
	p := calls[0].Params
	if len(p) != 6 || p[2].Value.Str != "naïve 'x'" || p[3].Value.Int != 7 || p[4].Value.Kind != valNull ||
		p[5].Value.Str != "-123.45" {
		t.Fatalf("params %+v", p)
	}
	// Cut inside a value, the request is an error; cut anywhere, never a panic.
	for i := 0; i < len(r.b); i++ {
		_, _ = parseRPC(r.b[:i])
	}
	if _, err := parseRPC(r.b[:separator-2]); err == nil {
		t.Error("a request cut inside a value was read")
	}
}

func TestLogin7(t *testing.T) {
	// The fixed part, then user, password and database.
	strs := []struct {
		at int
		v  string
	}{{40, "kivutil"}, {44, "pa;ss}w"}, {68, "KIVCore"}}
	b := make([]byte, 94)
	binary.LittleEndian.PutUint32(b[4:], 0x74000004)
	binary.LittleEndian.PutUint32(b[8:], 4096)
	for _, s := range strs {
		u := ucs2(s.v)
		if s.at == 44 { // obfuscated: halves swapped, then XOR 0xA5
			for i, c := range u {
				u[i] = (c<<4 | c>>4) ^ 0xA5
			}
		}
		binary.LittleEndian.PutUint16(b[s.at:], uint16(len(b)))
		binary.LittleEndian.PutUint16(b[s.at+2:], uint16(len(utf16.Encode([]rune(s.v)))))
		b = append(b, u...)
	}
	l, err := parseLogin7(b)
	if err != nil || l.User != "kivutil" || l.Password != "pa;ss}w" || l.Database != "KIVCore" || l.PacketSize != 4096 {
		t.Fatalf("login %+v, %v", l, err)
	}
	binary.LittleEndian.PutUint16(b[70:], 500) // database longer than the message
	if _, err := parseLogin7(b); err == nil {
		t.Error("a field past the message was read")
	}
}

func TestColumnTypes(t *testing.T) {
	cases := []struct {
		typ  string
		want column
	}{
		{"int(11)", column{Kind: colInt4}},
		{"bigint(20)", column{Kind: colInt8}},
		{"int(10) unsigned", column{Kind: colInt8}},
		{"varchar(64)", column{Kind: colText, MaxChars: 64}},
		{"varchar(8000)", column{Kind: colText}},
		{"mediumtext", column{Kind: colText}},
		{"decimal(10,2)", column{Kind: colText}},
	}
	for _, c := range cases {
		if got := columnOf("", c.typ); got != c.want {
			t.Errorf("%s: %+v, want %+v", c.typ, got, c.want)
		}
	}
	// A NULL and a long text in nvarchar(max) form; an int out of range is an error.
	var w buf
	long := strings.Repeat("é", 5000)
	if err := w.row([]column{{Kind: colText}, {Kind: colText}}, []*string{nil, &long}); err != nil {
		t.Fatal(err)
	}
	if len(w.b) != 1+8+8+4+10000+4 {
		t.Errorf("row of %d bytes", len(w.b))
	}
	big := "4294967296"
	if err := w.row([]column{{Kind: colInt4}}, []*string{&big}); err == nil {
		t.Error("an int out of range was written")
	}
}

func TestCutter(t *testing.T) {
	var c cutter
	if n, stop := c.allow(100); n != 100 || stop {
		t.Fatalf("unarmed: %d %v", n, stop)
	}
	c.arm(10)
	want := []struct {
		n    int
		stop bool
	}{{4, false}, {4, false}, {2, true}, {4, false}} // cut once, then it passes again
	for i, w := range want {
		if n, stop := c.allow(4); n != w.n || stop != w.stop {
			t.Errorf("read %d: %d %v, want %d %v", i, n, stop, w.n, w.stop)
		}
	}
	c.arm(0)
	if n, stop := c.allow(1); n != 0 || !stop {
		t.Errorf("cut at 0: %d %v", n, stop)
	}
}
