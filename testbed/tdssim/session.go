package main

import (
	"crypto/tls"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"log"
	"net"
	"strings"
	"sync"
)

// Encryption choices of PRELOGIN.
const (
	encryptOff    = 0 // only the login is encrypted
	encryptOn     = 1
	encryptNotSup = 2
	encryptReq    = 3
)

// faults are the scripted failures, shared by every connection.
type faults struct {
	mu            sync.Mutex
	dropAfterRows int // 0: none
	dropCount     int // drops left; below 0: every time
}

// takeDrop tells, for a result of n rows, after how many rows to drop the connection (-1: none).
func (f *faults) takeDrop(n int) int {
	f.mu.Lock()
	defer f.mu.Unlock()
	if f.dropAfterRows <= 0 || n <= f.dropAfterRows || f.dropCount == 0 {
		return -1
	}
	if f.dropCount > 0 {
		f.dropCount--
	}
	return f.dropAfterRows
}

func (f *faults) set(after, count int) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.dropAfterRows, f.dropCount = after, count
}

type server struct {
	tls      *tls.Config // nil: encryption not offered
	user     string
	password string
	database string
	db       *backend
	faults   faults
	verbose  bool
}

type prepared struct {
	text  string
	names []string
}

type session struct {
	srv      *server
	raw      net.Conn
	rw       io.ReadWriter
	out      packetWriter
	prepared map[int32]prepared
	next     int32
	id       string
}

var errDropped = errors.New("connection dropped as scripted")

func (s *server) serveConn(c net.Conn) {
	defer c.Close()
	ss := &session{srv: s, raw: c, rw: c, prepared: map[int32]prepared{}, id: c.RemoteAddr().String()}
	ss.out = packetWriter{w: c, size: 4096}
	if err := ss.run(); err != nil && !errors.Is(err, io.EOF) && s.verbose {
		log.Printf("%s: %v", ss.id, err)
	}
}

func (s *session) logf(format string, args ...any) {
	if s.srv.verbose {
		log.Printf(s.id+": "+format, args...)
	}
}

func (s *session) run() error {
	typ, msg, err := readMessage(s.rw)
	if err != nil {
		return err
	}
	if typ != pktPrelogin {
		return fmt.Errorf("first message of type %#x, not PRELOGIN", typ)
	}
	asked, err := preloginEncryption(msg)
	if err != nil {
		return err
	}
	reply := encryptNotSup
	if s.srv.tls != nil {
		switch asked {
		case encryptOff:
			reply = encryptOff
		case encryptOn, encryptReq:
			reply = encryptOn
		}
	}
	if err := s.out.write(pktReply, preloginReply(byte(reply)), true); err != nil {
		return err
	}
	if (asked == encryptOn || asked == encryptReq) && reply == encryptNotSup {
		return errors.New("client wants encryption, none offered")
	}
	s.logf("prelogin: client asked encryption %d, answered %d", asked, reply)

	var tc *tls.Conn
	if reply != encryptNotSup {
		pc := &preloginConn{Conn: s.raw, handshaking: true}
		tc = tls.Server(pc, s.srv.tls)
		if err := tc.Handshake(); err != nil {
			return fmt.Errorf("TLS handshake: %w", err)
		}
		if err := pc.endHandshake(); err != nil {
			return err
		}
		s.rw = tc
		s.out.w = tc
	}

	typ, msg, err = readMessage(s.rw)
	if err != nil {
		return err
	}
	if typ != pktLogin7 {
		return fmt.Errorf("message of type %#x, not LOGIN7", typ)
	}
	if reply == encryptOff { // the login alone was encrypted
		s.rw = s.raw
		s.out.w = s.raw
	}
	if err := s.login(msg); err != nil {
		return err
	}

	for {
		typ, msg, err := readMessage(s.rw)
		if err != nil {
			return err
		}
		var w buf
		switch typ {
		case pktBatch:
			err = s.batch(&w, msg)
		case pktRPC:
			err = s.rpc(&w, msg)
		case pktAttention:
			w.done(tokDone, doneAttn, cmdNone, 0)
		default:
			s.fail(&w, tokDone, &sqlError{Number: 50000, State: 1, Class: 16,
				Text: fmt.Sprintf("Requests of type 0x%02X are not supported by this server.", typ)})
		}
		if errors.Is(err, errDropped) {
			// Half a page: what was written goes out without an end of message, then the
			// connection closes.
			_ = s.out.write(pktReply, w.b, false)
			return err
		}
		if err != nil {
			return err
		}
		if err := s.out.write(pktReply, w.b, true); err != nil {
			return err
		}
	}
}

// preloginEncryption reads the client's encryption choice.
func preloginEncryption(b []byte) (byte, error) {
	for i := 0; i+5 <= len(b) && b[i] != 0xFF; i += 5 {
		if b[i] != 0x01 {
			continue
		}
		off, n := int(binary.BigEndian.Uint16(b[i+1:])), int(binary.BigEndian.Uint16(b[i+3:]))
		if n < 1 || off >= len(b) {
			return 0, errors.New("PRELOGIN encryption option out of bounds")
		}
		return b[off], nil
	}
	return encryptNotSup, nil
}

// preloginReply: version 16.0.2000, the encryption answer, no instance, no thread id, no MARS.
func preloginReply(encryption byte) []byte {
	type option struct {
		token byte
		data  []byte
	}
	opts := []option{
		{0x00, []byte{16, 0, 0x07, 0xD0, 0, 0}},
		{0x01, []byte{encryption}},
		{0x02, []byte{0}},
		{0x03, nil},
		{0x04, []byte{0}},
	}
	off := 5*len(opts) + 1
	var head, data []byte
	for _, o := range opts {
		head = append(head, o.token, byte(off>>8), byte(off), byte(len(o.data)>>8), byte(len(o.data)))
		data = append(data, o.data...)
		off += len(o.data)
	}
	return append(append(head, 0xFF), data...)
}

func (s *session) login(msg []byte) error {
	l, err := parseLogin7(msg)
	if err != nil {
		return err
	}
	s.logf("login: user %q, database %q, app %q, TDS %#x", l.User, l.Database, l.App, l.TDSVersion)
	var w buf
	var fail *sqlError
	switch {
	case l.User != s.srv.user || l.Password != s.srv.password:
		fail = &sqlError{Number: 18456, State: 1, Class: 14, Text: fmt.Sprintf("Login failed for user '%s'.", l.User)}
	case l.Database != "" && !strings.EqualFold(l.Database, s.srv.database):
		fail = &sqlError{Number: 4060, State: 1, Class: 11,
			Text: fmt.Sprintf("Cannot open database \"%s\" requested by the login. The login failed.", l.Database)}
	}
	if fail != nil {
		w.errorToken(fail, "tdssim")
		w.done(tokDone, doneError, cmdNone, 0)
		if err := s.out.write(pktReply, w.b, true); err != nil {
			return err
		}
		return errors.New(fail.Text)
	}
	size := int(l.PacketSize)
	if size < 512 || size > 32767 {
		size = 4096
	}
	w.envChange(1, s.srv.database, "master")
	w.envCollation()
	w.envChange(2, "us_english", "")
	w.envChange(4, fmt.Sprint(size), fmt.Sprint(s.out.size))
	w.loginAck("tdssim")
	w.done(tokDone, doneFinal, cmdNone, 0)
	if err := s.out.write(pktReply, w.b, true); err != nil {
		return err
	}
	s.out.size = size
	return nil
}

func asSQLError(err error) *sqlError {
	var se *sqlError
	if errors.As(err, &se) {
		return se
	}
	return &sqlError{Number: 50000, State: 1, Class: 16, Text: err.Error()}
}

// fail writes an error and the DONE that closes the statement; inside a procedure more
// tokens follow it.
func (s *session) fail(w *buf, doneToken byte, err error) {
	se := asSQLError(err)
	s.logf("error %d: %s", se.Number, se.Text)
	w.errorToken(se, "tdssim")
	status := uint16(doneError)
	if doneToken == tokDoneInProc {
		status |= doneMore
	}
	w.done(doneToken, status, cmdNone, 0)
}

func (s *session) batch(w *buf, msg []byte) error {
	text, err := parseBatch(msg)
	if err != nil {
		return err
	}
	s.logf("batch: %s", text)
	st, err := translate(text, nil)
	if err != nil {
		s.fail(w, tokDone, err)
		return nil
	}
	return s.execute(w, st, tokDone, doneFinal)
}

// execute runs a translated statement and writes its result; doneToken closes it with
// status final (plus the count bit).
func (s *session) execute(w *buf, st statement, doneToken byte, final uint16) error {
	var res *result
	var err error
	switch st.Verb {
	case "SET":
		w.done(doneToken, final, cmdNone, 0)
		return nil
	case "SELECT":
		res, err = s.srv.db.query(st.SQL)
	default:
		res, err = s.srv.db.exec(st.SQL)
	}
	if err != nil {
		s.fail(w, doneToken, err)
		return nil
	}
	if st.Verb != "SELECT" {
		w.done(doneToken, final|doneCount, cmdUpdate, uint64(res.Affected))
		return nil
	}
	return s.writeRows(w, res, doneToken, final)
}

func (s *session) writeRows(w *buf, res *result, doneToken byte, final uint16) error {
	w.colMetadata(res.Cols)
	drop := s.srv.faults.takeDrop(len(res.Rows))
	for i, row := range res.Rows {
		if i == drop {
			s.logf("dropping the connection after %d of %d rows", drop, len(res.Rows))
			return errDropped
		}
		if err := w.row(res.Cols, row); err != nil {
			return fmt.Errorf("row %d: %w", i, err)
		}
	}
	w.done(doneToken, final|doneCount, cmdSelect, uint64(len(res.Rows)))
	return nil
}

// rpc runs the procedures of an RPC request: the ones a driver uses for statements with
// parameters.
func (s *session) rpc(w *buf, msg []byte) error {
	calls, err := parseRPC(msg)
	if err != nil {
		s.fail(w, tokDoneProc, err)
		return nil
	}
	for i, c := range calls {
		final := uint16(doneFinal)
		if i < len(calls)-1 {
			final = doneMore
		}
		if err := s.call(w, c, final); err != nil {
			return err
		}
	}
	return nil
}

func textParam(p []param, i int, what string) (string, error) {
	if i >= len(p) || p[i].Value.Kind != valString {
		return "", &sqlError{Number: 214, State: 2, Class: 16,
			Text: fmt.Sprintf("Procedure expects parameter '%s' of type 'ntext/nchar/nvarchar'.", what)}
	}
	return p[i].Value.Str, nil
}

// bind pairs values with declared names: a value named by the client keeps its name, the
// others take the declared names in order.
func bind(names []string, values []param) (map[string]value, error) {
	m := map[string]value{}
	for i, p := range values {
		name := strings.ToLower(p.Name)
		if name == "" {
			if i >= len(names) {
				return nil, &sqlError{Number: 8144, State: 2, Class: 16, Text: "Procedure or function has too many arguments specified."}
			}
			name = names[i]
		}
		m[name] = p.Value
	}
	for _, n := range names {
		if _, ok := m[n]; !ok {
			return nil, &sqlError{Number: 8178, State: 1, Class: 16,
				Text: fmt.Sprintf("The parameterized query expects the parameter '%s', which was not supplied.", n)}
		}
	}
	return m, nil
}

func (s *session) call(w *buf, c rpcCall, final uint16) error {
	p := c.Params
	s.logf("rpc %d %q with %d parameters", c.Proc, c.Name, len(p))
	failProc := func(err error) error {
		s.fail(w, tokDoneProc, err)
		return nil
	}
	// The statement: its text, its declared names, the values and, for prepared ones, the
	// handle (returned through the first parameter when new).
	var text string
	var names []string
	var values []param
	handle := int32(0)
	newHandle := false
	run := true
	switch c.Proc {
	case procExecuteSQL: // @stmt, @params, values...
		var err error
		if text, err = textParam(p, 0, "@stmt"); err != nil {
			return failProc(err)
		}
		if len(p) > 1 {
			decl, err := textParam(p, 1, "@params")
			if err != nil {
				return failProc(err)
			}
			names, values = paramNames(decl), p[2:]
		}
	case procPrepare, procPrepExec: // @handle OUTPUT, @params, @stmt, then values or @options
		if len(p) < 3 {
			return failProc(&sqlError{Number: 201, State: 4, Class: 16, Text: "Procedure expects parameters '@handle', '@params' and '@stmt'."})
		}
		decl, err := textParam(p, 1, "@params")
		if err != nil {
			return failProc(err)
		}
		if text, err = textParam(p, 2, "@stmt"); err != nil {
			return failProc(err)
		}
		names = paramNames(decl)
		s.next++
		handle, newHandle = s.next, true
		s.prepared[handle] = prepared{text: text, names: names}
		if c.Proc == procPrepare {
			run = false
			// A prepared query's columns are told at once, as drivers ask for them
			// before the first execute; it is run with NULL values to learn them.
			if st, err := translate(text, describeParams(names)); err != nil {
				return failProc(err)
			} else if st.Verb == "SELECT" {
				res, err := s.srv.db.query(st.SQL)
				if err != nil {
					return failProc(err)
				}
				w.colMetadata(res.Cols)
				w.done(tokDoneInProc, doneMore|doneCount, cmdSelect, 0)
			}
		} else {
			values = p[3:]
		}
	case procExecute, procUnprepare: // @handle, values...
		if len(p) < 1 || p[0].Value.Kind != valInt {
			return failProc(&sqlError{Number: 201, State: 4, Class: 16, Text: "Procedure expects parameter '@handle'."})
		}
		handle = int32(p[0].Value.Int)
		st, ok := s.prepared[handle]
		if !ok {
			return failProc(&sqlError{Number: 8179, State: 1, Class: 16,
				Text: fmt.Sprintf("Could not find prepared statement with handle %d.", handle)})
		}
		if c.Proc == procUnprepare {
			delete(s.prepared, handle)
			run = false
		}
		text, names, values = st.text, st.names, p[1:]
	default:
		name := c.Name
		if name == "" {
			name = fmt.Sprintf("procedure %d", c.Proc)
		}
		return failProc(&sqlError{Number: 2812, State: 62, Class: 16,
			Text: fmt.Sprintf("Could not find stored procedure '%s'.", name)})
	}

	if run {
		bound, err := bind(names, values)
		if err != nil {
			return failProc(err)
		}
		st, err := translate(text, bound)
		if err != nil {
			return failProc(err)
		}
		s.logf("statement: %s", st.SQL)
		var inner buf
		err = s.execute(&inner, st, tokDoneInProc, doneMore)
		w.b = append(w.b, inner.b...)
		if err != nil {
			return err
		}
		if failed(inner.b) {
			w.returnStatus(1)
			w.done(tokDoneProc, final|doneError, cmdNone, 0)
			return nil
		}
	}
	w.returnStatus(0)
	if newHandle {
		w.returnInt(0, p[0].Name, handle)
	}
	w.done(tokDoneProc, final, cmdNone, 0)
	return nil
}

// failed tells whether a statement's reply is an error: it then begins with an ERROR token.
func failed(reply []byte) bool { return len(reply) > 0 && reply[0] == tokError }
