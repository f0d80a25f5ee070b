package main

import (
	"encoding/binary"
	"errors"
	"fmt"
	"math"
	"math/big"
	"strconv"
	"strings"
	"unicode/utf16"
)

var errShort = errors.New("request ends early")

// reader walks a request's payload.
type reader struct {
	b   []byte
	off int
}

func (r *reader) left() int { return len(r.b) - r.off }

func (r *reader) bytes(n int) ([]byte, error) {
	if n < 0 || r.left() < n {
		return nil, errShort
	}
	v := r.b[r.off : r.off+n]
	r.off += n
	return v, nil
}

func (r *reader) u8() (byte, error) {
	v, err := r.bytes(1)
	if err != nil {
		return 0, err
	}
	return v[0], nil
}

func (r *reader) u16() (uint16, error) {
	v, err := r.bytes(2)
	if err != nil {
		return 0, err
	}
	return binary.LittleEndian.Uint16(v), nil
}

func (r *reader) u32() (uint32, error) {
	v, err := r.bytes(4)
	if err != nil {
		return 0, err
	}
	return binary.LittleEndian.Uint32(v), nil
}

func (r *reader) u64() (uint64, error) {
	v, err := r.bytes(8)
	if err != nil {
		return 0, err
	}
	return binary.LittleEndian.Uint64(v), nil
}

func fromUCS2(b []byte) string {
	units := make([]uint16, len(b)/2)
	for i := range units {
		units[i] = binary.LittleEndian.Uint16(b[2*i:])
	}
	return string(utf16.Decode(units))
}

// latin1 reads single-byte text in the collation's code page (Latin-1 here).
func latin1(b []byte) string {
	r := make([]rune, len(b))
	for i, c := range b {
		r[i] = rune(c)
	}
	return string(r)
}

// bVarchar reads a one-byte character count and the UCS-2 text.
func (r *reader) bVarchar() (string, error) {
	n, err := r.u8()
	if err != nil {
		return "", err
	}
	b, err := r.bytes(2 * int(n))
	if err != nil {
		return "", err
	}
	return fromUCS2(b), nil
}

// skipAllHeaders steps over the headers that begin batches and RPC requests.
func (r *reader) skipAllHeaders() error {
	total, err := r.u32()
	if err != nil {
		return err
	}
	if total < 4 || int(total)-4 > r.left() {
		return fmt.Errorf("headers of %d bytes do not fit the request", total)
	}
	r.off += int(total) - 4
	return nil
}

// value kinds of a parameter.
const (
	valNull = iota
	valInt
	valFloat
	valText   // exact decimal text (decimal, money)
	valString // character data
	valBinary
)

type value struct {
	Kind int
	Int  int64
	Flt  float64
	Str  string
	Bin  []byte
}

type param struct {
	Name   string
	Output bool
	Type   byte
	Value  value
}

// Type codes of parameters.
const (
	tNull      = 0x1F
	tInt1      = 0x30
	tBit       = 0x32
	tInt2      = 0x34
	tInt4      = 0x38
	tInt8      = 0x7F
	tFlt4      = 0x3B
	tFlt8      = 0x3E
	tMoney     = 0x3C
	tMoney4    = 0x7A
	tGUID      = 0x24
	tIntN      = 0x26
	tBitN      = 0x68
	tFltN      = 0x6D
	tMoneyN    = 0x6E
	tDecimalN  = 0x6A
	tNumericN  = 0x6C
	tBigVarBin = 0xA5
	tBigVarChr = 0xA7
	tBigBinary = 0xAD
	tBigChar   = 0xAF
	tNVarChar  = 0xE7
	tNChar     = 0xEF
	tImage     = 0x22
	tText      = 0x23
	tNText     = 0x63
)

func unsupportedType(t byte) error {
	return &sqlError{Number: 8016, State: 1, Class: 16,
		Text: fmt.Sprintf("The incoming request has a parameter of data type 0x%02X, which this server does not support.", t)}
}

func fixedInt(b []byte) int64 {
	switch len(b) {
	case 1:
		return int64(b[0])
	case 2:
		return int64(int16(binary.LittleEndian.Uint16(b)))
	case 4:
		return int64(int32(binary.LittleEndian.Uint32(b)))
	default:
		return int64(binary.LittleEndian.Uint64(b))
	}
}

func floatOf(b []byte) float64 {
	if len(b) == 4 {
		return float64(math.Float32frombits(binary.LittleEndian.Uint32(b)))
	}
	return math.Float64frombits(binary.LittleEndian.Uint64(b))
}

func moneyOf(b []byte) value {
	var v int64
	if len(b) == 4 {
		v = int64(int32(binary.LittleEndian.Uint32(b)))
	} else {
		v = int64(binary.LittleEndian.Uint32(b[0:4]))<<32 | int64(binary.LittleEndian.Uint32(b[4:8]))
	}
	return value{Kind: valText, Str: scaled(big.NewInt(v), 4)}
}

// scaled renders n / 10^scale exactly.
func scaled(n *big.Int, scale int) string {
	neg := n.Sign() < 0
	s := new(big.Int).Abs(n).String()
	if scale > 0 {
		for len(s) <= scale {
			s = "0" + s
		}
		s = s[:len(s)-scale] + "." + s[len(s)-scale:]
	}
	if neg {
		s = "-" + s
	}
	return s
}

func guidOf(b []byte) string {
	return fmt.Sprintf("%08X-%04X-%04X-%X-%X", binary.LittleEndian.Uint32(b[0:4]),
		binary.LittleEndian.Uint16(b[4:6]), binary.LittleEndian.Uint16(b[6:8]), b[8:10], b[10:16])
}

// readPLP reads a value sent in length-prefixed chunks; nil data means NULL.
func (r *reader) readPLP() ([]byte, bool, error) {
	total, err := r.u64()
	if err != nil {
		return nil, false, err
	}
	if total == math.MaxUint64 {
		return nil, true, nil
	}
	var out []byte
	for {
		n, err := r.u32()
		if err != nil {
			return nil, false, err
		}
		if n == 0 {
			return out, false, nil
		}
		chunk, err := r.bytes(int(n))
		if err != nil {
			return nil, false, err
		}
		out = append(out, chunk...)
		if len(out) > maxMessageSize {
			return nil, false, errShort
		}
	}
}

// readParam reads one parameter: name, status, type information and value.
func (r *reader) readParam() (param, error) {
	var p param
	var err error
	if p.Name, err = r.bVarchar(); err != nil {
		return p, err
	}
	status, err := r.u8()
	if err != nil {
		return p, err
	}
	p.Output = status&0x01 != 0
	if p.Type, err = r.u8(); err != nil {
		return p, err
	}
	switch p.Type {
	case tNull:
		return p, nil
	case tInt1, tBit, tInt2, tInt4, tInt8:
		size := map[byte]int{tInt1: 1, tBit: 1, tInt2: 2, tInt4: 4, tInt8: 8}[p.Type]
		b, err := r.bytes(size)
		if err != nil {
			return p, err
		}
		p.Value = value{Kind: valInt, Int: fixedInt(b)}
	case tFlt4, tFlt8:
		b, err := r.bytes(map[byte]int{tFlt4: 4, tFlt8: 8}[p.Type])
		if err != nil {
			return p, err
		}
		p.Value = value{Kind: valFloat, Flt: floatOf(b)}
	case tMoney, tMoney4:
		b, err := r.bytes(map[byte]int{tMoney: 8, tMoney4: 4}[p.Type])
		if err != nil {
			return p, err
		}
		p.Value = moneyOf(b)
	case tIntN, tBitN, tFltN, tMoneyN, tGUID:
		if _, err := r.u8(); err != nil { // the type's size
			return p, err
		}
		n, err := r.u8()
		if err != nil {
			return p, err
		}
		b, err := r.bytes(int(n))
		if err != nil || n == 0 {
			return p, err
		}
		switch {
		case p.Type == tFltN && (n == 4 || n == 8):
			p.Value = value{Kind: valFloat, Flt: floatOf(b)}
		case p.Type == tMoneyN && (n == 4 || n == 8):
			p.Value = moneyOf(b)
		case p.Type == tGUID && n == 16:
			p.Value = value{Kind: valString, Str: guidOf(b)}
		case (p.Type == tIntN || p.Type == tBitN) && (n == 1 || n == 2 || n == 4 || n == 8):
			p.Value = value{Kind: valInt, Int: fixedInt(b)}
		default:
			return p, fmt.Errorf("value of %d bytes for type 0x%02X", n, p.Type)
		}
	case tDecimalN, tNumericN:
		info, err := r.bytes(3) // size, precision, scale
		if err != nil {
			return p, err
		}
		n, err := r.u8()
		if err != nil || n == 0 {
			return p, err
		}
		b, err := r.bytes(int(n))
		if err != nil {
			return p, err
		}
		mag := make([]byte, len(b)-1)
		for i := range mag {
			mag[i] = b[len(b)-1-i]
		}
		v := new(big.Int).SetBytes(mag)
		if b[0] == 0 {
			v.Neg(v)
		}
		p.Value = value{Kind: valText, Str: scaled(v, int(info[2]))}
	case tBigVarBin, tBigBinary, tBigVarChr, tBigChar, tNVarChar, tNChar:
		maxLen, err := r.u16()
		if err != nil {
			return p, err
		}
		char := p.Type != tBigVarBin && p.Type != tBigBinary
		if char {
			if _, err := r.bytes(5); err != nil { // collation
				return p, err
			}
		}
		var data []byte
		null := false
		if maxLen == 0xFFFF {
			if data, null, err = r.readPLP(); err != nil {
				return p, err
			}
		} else {
			n, err := r.u16()
			if err != nil {
				return p, err
			}
			if n == 0xFFFF {
				null = true
			} else if data, err = r.bytes(int(n)); err != nil {
				return p, err
			}
		}
		p.Value = textValue(p.Type, data, null)
	case tImage, tText, tNText:
		if _, err := r.u32(); err != nil { // maximum length
			return p, err
		}
		if p.Type != tImage {
			if _, err := r.bytes(5); err != nil {
				return p, err
			}
		}
		n, err := r.u32()
		if err != nil {
			return p, err
		}
		if n == 0xFFFFFFFF {
			p.Value = value{}
			return p, nil
		}
		data, err := r.bytes(int(n))
		if err != nil {
			return p, err
		}
		p.Value = textValue(p.Type, data, false)
	default:
		return p, unsupportedType(p.Type)
	}
	return p, nil
}

func textValue(t byte, data []byte, null bool) value {
	switch {
	case null:
		return value{}
	case t == tNVarChar || t == tNChar || t == tNText:
		return value{Kind: valString, Str: fromUCS2(data)}
	case t == tBigVarChr || t == tBigChar || t == tText:
		return value{Kind: valString, Str: latin1(data)}
	default:
		return value{Kind: valBinary, Bin: append([]byte(nil), data...)}
	}
}

// Procedures called by id.
const (
	procExecuteSQL = 10
	procPrepare    = 11
	procExecute    = 12
	procPrepExec   = 13
	procUnprepare  = 15
)

var procNames = map[string]uint16{
	"sp_executesql": procExecuteSQL, "sp_prepare": procPrepare, "sp_execute": procExecute,
	"sp_prepexec": procPrepExec, "sp_unprepare": procUnprepare,
}

type rpcCall struct {
	Proc   uint16 // 0 when called by a name this server does not know
	Name   string
	Params []param
}

// parseRPC reads the calls of an RPC request (several may be batched).
func parseRPC(b []byte) ([]rpcCall, error) {
	r := &reader{b: b}
	if err := r.skipAllHeaders(); err != nil {
		return nil, err
	}
	var calls []rpcCall
	for r.left() > 0 {
		var c rpcCall
		n, err := r.u16()
		if err != nil {
			return nil, err
		}
		if n == 0xFFFF {
			if c.Proc, err = r.u16(); err != nil {
				return nil, err
			}
		} else {
			name, err := r.bytes(2 * int(n))
			if err != nil {
				return nil, err
			}
			c.Name = fromUCS2(name)
			c.Proc = procNames[strings.ToLower(c.Name)]
		}
		if _, err := r.u16(); err != nil { // option flags
			return nil, err
		}
		for r.left() > 0 && r.b[r.off] != 0xFF && r.b[r.off] != 0x80 && r.b[r.off] != 0xFE {
			p, err := r.readParam()
			if err != nil {
				return nil, err
			}
			c.Params = append(c.Params, p)
		}
		if r.left() > 0 {
			r.off++ // batch separator
		}
		calls = append(calls, c)
	}
	if len(calls) == 0 {
		return nil, errors.New("RPC request without a call")
	}
	return calls, nil
}

// parseBatch returns the text of a SQL batch.
func parseBatch(b []byte) (string, error) {
	r := &reader{b: b}
	if err := r.skipAllHeaders(); err != nil {
		return "", err
	}
	if r.left()%2 != 0 {
		return "", errors.New("batch text of an odd number of bytes")
	}
	return fromUCS2(r.b[r.off:]), nil
}

// login is what this server reads from a LOGIN7 message.
type login struct {
	TDSVersion uint32
	PacketSize uint32
	Host       string
	User       string
	Password   string
	App        string
	Database   string
}

// parseLogin7 reads the fixed part and the strings that it points to.
func parseLogin7(b []byte) (login, error) {
	var l login
	if len(b) < 94 {
		return l, errShort
	}
	l.TDSVersion = binary.LittleEndian.Uint32(b[4:8])
	l.PacketSize = binary.LittleEndian.Uint32(b[8:12])
	field := func(at int) ([]byte, error) {
		off := int(binary.LittleEndian.Uint16(b[at:]))
		n := 2 * int(binary.LittleEndian.Uint16(b[at+2:]))
		if off+n > len(b) {
			return nil, fmt.Errorf("login field at %d past the message", at)
		}
		return b[off : off+n], nil
	}
	for _, f := range []struct {
		at  int
		dst *string
	}{{36, &l.Host}, {40, &l.User}, {48, &l.App}, {68, &l.Database}} {
		v, err := field(f.at)
		if err != nil {
			return l, err
		}
		*f.dst = fromUCS2(v)
	}
	pw, err := field(44)
	if err != nil {
		return l, err
	}
	l.Password = fromUCS2(unscramble(pw))
	return l, nil
}

// unscramble undoes the password's obfuscation: each byte is XORed with 0xA5 and its halves
// swapped back.
func unscramble(b []byte) []byte {
	out := make([]byte, len(b))
	for i, c := range b {
		c ^= 0xA5
		out[i] = c<<4 | c>>4
	}
	return out
}

func (v value) String() string {
	switch v.Kind {
	case valNull:
		return "NULL"
	case valInt:
		return strconv.FormatInt(v.Int, 10)
	case valFloat:
		return strconv.FormatFloat(v.Flt, 'g', -1, 64)
	case valBinary:
		return fmt.Sprintf("0x%X", v.Bin)
	default:
		return v.Str
	}
}
