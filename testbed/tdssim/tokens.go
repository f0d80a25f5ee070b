package main

import (
	"encoding/binary"
	"math"
	"strconv"
	"unicode/utf16"
)

// Tokens of the replies.
const (
	tokReturnStatus = 0x79
	tokColMetadata  = 0x81
	tokError        = 0xAA
	tokLoginAck     = 0xAD
	tokReturnValue  = 0xAC
	tokRow          = 0xD1
	tokEnvChange    = 0xE3
	tokDone         = 0xFD
	tokDoneProc     = 0xFE
	tokDoneInProc   = 0xFF
)

// DONE status bits.
const (
	doneFinal = 0x0000
	doneMore  = 0x0001
	doneError = 0x0002
	doneCount = 0x0010
	doneAttn  = 0x0020
)

// Current commands named in DONE tokens.
const (
	cmdSelect = 0xC1
	cmdUpdate = 0xC5
	cmdNone   = 0x00
)

// Data types this server writes.
const (
	typeIntN     = 0x26
	typeNVarChar = 0xE7
)

// The collation sent with every character column: Latin1_General_CI_AS.
var collation = []byte{0x09, 0x04, 0xD0, 0x00, 0x34}

// buf builds a reply: tokens appended in order, little-endian as the protocol wants.
type buf struct{ b []byte }

func (w *buf) u8(v byte)    { w.b = append(w.b, v) }
func (w *buf) u16(v uint16) { w.b = binary.LittleEndian.AppendUint16(w.b, v) }
func (w *buf) u32(v uint32) { w.b = binary.LittleEndian.AppendUint32(w.b, v) }
func (w *buf) u64(v uint64) { w.b = binary.LittleEndian.AppendUint64(w.b, v) }

func ucs2(s string) []byte {
	units := utf16.Encode([]rune(s))
	out := make([]byte, 0, 2*len(units))
	for _, u := range units {
		out = binary.LittleEndian.AppendUint16(out, u)
	}
	return out
}

// bVarchar: a length in characters (one byte) and the UCS-2 text.
func (w *buf) bVarchar(s string) {
	u := ucs2(s)
	if len(u)/2 > 255 {
		u = u[:510]
	}
	w.u8(byte(len(u) / 2))
	w.b = append(w.b, u...)
}

// usVarchar: a length in characters (two bytes) and the UCS-2 text.
func (w *buf) usVarchar(s string) {
	u := ucs2(s)
	if len(u)/2 > 65535 {
		u = u[:2*65535]
	}
	w.u16(uint16(len(u) / 2))
	w.b = append(w.b, u...)
}

// sized writes a token whose body is preceded by its two-byte length.
func (w *buf) sized(token byte, body func(*buf)) {
	var inner buf
	body(&inner)
	w.u8(token)
	w.u16(uint16(len(inner.b)))
	w.b = append(w.b, inner.b...)
}

func (w *buf) envChange(kind byte, newValue, oldValue string) {
	w.sized(tokEnvChange, func(t *buf) {
		t.u8(kind)
		t.bVarchar(newValue)
		t.bVarchar(oldValue)
	})
}

func (w *buf) envCollation() {
	w.sized(tokEnvChange, func(t *buf) {
		t.u8(7)
		t.u8(byte(len(collation)))
		t.b = append(t.b, collation...)
		t.u8(0)
	})
}

func (w *buf) loginAck(progName string) {
	w.sized(tokLoginAck, func(t *buf) {
		t.u8(1)                                   // SQL interface
		t.b = append(t.b, 0x74, 0x00, 0x00, 0x04) // TDS 7.4
		t.bVarchar(progName)
		t.b = append(t.b, 16, 0, 0x07, 0xD0) // 16.0.2000
	})
}

// sqlError is what an ERROR token says.
type sqlError struct {
	Number int32
	State  byte
	Class  byte
	Text   string
}

func (e *sqlError) Error() string { return e.Text }

func (w *buf) errorToken(e *sqlError, server string) {
	w.sized(tokError, func(t *buf) {
		t.u32(uint32(e.Number))
		t.u8(e.State)
		t.u8(e.Class)
		t.usVarchar(e.Text)
		t.bVarchar(server)
		t.bVarchar("")
		t.u32(1)
	})
}

func (w *buf) done(token byte, status, cmd uint16, count uint64) {
	w.u8(token)
	w.u16(status)
	w.u16(cmd)
	w.u64(count)
}

// column kinds of a result.
const (
	colText = iota
	colInt4
	colInt8
)

type column struct {
	Name string
	Kind int
	// MaxChars of a text column; 0 means unbounded (nvarchar(max)).
	MaxChars int
}

func (w *buf) typeInfo(c column) {
	switch c.Kind {
	case colInt4:
		w.u8(typeIntN)
		w.u8(4)
	case colInt8:
		w.u8(typeIntN)
		w.u8(8)
	default:
		w.u8(typeNVarChar)
		if c.MaxChars == 0 {
			w.u16(0xFFFF)
		} else {
			w.u16(uint16(2 * c.MaxChars))
		}
		w.b = append(w.b, collation...)
	}
}

func (w *buf) colMetadata(cols []column) {
	w.u8(tokColMetadata)
	w.u16(uint16(len(cols)))
	for _, c := range cols {
		w.u32(0)      // user type
		w.u16(0x0001) // nullable
		w.typeInfo(c)
		w.bVarchar(c.Name)
	}
}

// value writes one value of column c; nil is NULL.
func (w *buf) value(c column, v *string) error {
	switch c.Kind {
	case colInt4, colInt8:
		if v == nil {
			w.u8(0)
			return nil
		}
		n, err := strconv.ParseInt(*v, 10, 64)
		if err != nil {
			return err
		}
		if c.Kind == colInt4 {
			if n < math.MinInt32 || n > math.MaxInt32 {
				return strconv.ErrRange
			}
			w.u8(4)
			w.u32(uint32(int32(n)))
		} else {
			w.u8(8)
			w.u64(uint64(n))
		}
	default:
		if c.MaxChars == 0 { // nvarchar(max): length-prefixed chunks
			if v == nil {
				w.u64(math.MaxUint64)
				return nil
			}
			u := ucs2(*v)
			w.u64(uint64(len(u)))
			if len(u) > 0 {
				w.u32(uint32(len(u)))
				w.b = append(w.b, u...)
			}
			w.u32(0)
			return nil
		}
		if v == nil {
			w.u16(0xFFFF)
			return nil
		}
		u := ucs2(*v)
		w.u16(uint16(len(u)))
		w.b = append(w.b, u...)
	}
	return nil
}

func (w *buf) row(cols []column, vals []*string) error {
	w.u8(tokRow)
	for i, c := range cols {
		if err := w.value(c, vals[i]); err != nil {
			return err
		}
	}
	return nil
}

// returnInt writes an output parameter of type int.
func (w *buf) returnInt(ordinal uint16, name string, v int32) {
	w.u8(tokReturnValue)
	w.u16(ordinal)
	w.bVarchar(name)
	w.u8(0x01) // output parameter
	w.u32(0)
	w.u16(0x0001)
	w.u8(typeIntN)
	w.u8(4)
	w.u8(4)
	w.u32(uint32(v))
}

func (w *buf) returnStatus(v int32) {
	w.u8(tokReturnStatus)
	w.u32(uint32(v))
}
