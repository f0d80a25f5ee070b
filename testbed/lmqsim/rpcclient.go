package main

import (
	"bufio"
	"encoding/gob"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/rpc"
	"strings"
	"time"
)

// The records of the agent's job-control RPC service "Handler". Gob matches fields by
// name, so the field names and types below are the protocol.

type Lmq2AgentPolicy struct {
	Name      string
	Version   uint16
	RuleGroup string
}

type Lmq2AgentJob struct {
	RunID         uint64
	Instance      uint32
	TierId        uint32
	PrimaryVolume string
	Policy        Lmq2AgentPolicy
	PolicyType    uint8
	ShadowVolume  string
	Epoch         string
}

type StopInfo struct{ RunID uint64 }

type RunInfo struct {
	RunID    uint64
	Instance uint32
}

type CBVRemove struct{ Volume string }

type AgtGlobalInfo struct {
	Version           int
	Fdn               string
	AllowDataInSecure string
}

type AgtSpecInfo struct {
	Version             int
	Fdn                 string
	Id                  string
	GatewayServers      []string
	DataServers         []string
	AgentsIsEnabled     string
	AgtPort             string
	RcAgtPort           string
	ScanPort            string
	Throttleenabled     string
	Throttleduration    int
	Throttlefilelimit   int
	IsOfflineModeActive string
	LogLvl              string
}

type AgtKivInfo struct {
	Agi AgtGlobalInfo
	Asi AgtSpecInfo
}

type Kiv2AgentListVolumeRequestT struct {
	AgentName    string
	PXTPair      bool
	ToCheckMedia bool
	MediaVolPath string
}

type Kiv2AgentTierOperationReqT struct {
	Primary      string
	Secondary    string
	Suffix       string
	ShadowVolume string
	IsDelete     bool
}

type ChunkInfoArr struct {
	ChunkID string
	Offset  int
	Hash    string
}

type FileStatusRequestT struct {
	FileId     string
	FilePath   []string
	VolumeName string
	Name       string
	Metadata   map[string]interface{}
	ChunkInfos []ChunkInfoArr
}

type PXTToKIVMigrationRequestT struct {
	PrimaryVolume string
	ShadowVolume  string
	Epoch         string
	RunID         uint64
	TierID        uint32
	PolicyID      uint32
	Schedule      string
}

// ErrorCodeT is a code name of the error table.
type ErrorCodeT string

// RPCResp is the reply record of nine of the eleven methods.
type RPCResp struct {
	Err              bool
	HttpErrorCode    ErrorCodeT
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        []byte
}

func init() {
	// Concrete types that may sit in FileStatusRequestT.Metadata once decoded from JSON.
	gob.Register(map[string]interface{}{})
	gob.Register([]interface{}{})
}

// method describes one method of Handler: its argument and reply values.
type method struct {
	name  string
	arg   func() interface{}
	reply func() interface{}
}

func rpcResp() interface{}   { return &RPCResp{} }
func boolReply() interface{} { return new(bool) }

var methods = []method{
	{"RunPolicyHandler", func() interface{} { return &Lmq2AgentJob{} }, rpcResp},
	{"Collector", func() interface{} { return new(string) }, rpcResp},
	{"StopRunHandler", func() interface{} { return &StopInfo{} }, boolReply},
	{"RunStatusHandler", func() interface{} { return &RunInfo{} }, rpcResp},
	{"CBVAttributeRemoveHandler", func() interface{} { return &CBVRemove{} }, boolReply},
	{"UpdateAgentConfig", func() interface{} { return &AgtKivInfo{} }, rpcResp},
	{"ListVolumeHandler", func() interface{} { return &Kiv2AgentListVolumeRequestT{} }, rpcResp},
	{"TierHandler", func() interface{} { return &Kiv2AgentTierOperationReqT{} }, rpcResp},
	{"FileStatusHandler", func() interface{} { return &FileStatusRequestT{} }, rpcResp},
	{"FileStatusHandlerV2", func() interface{} { return &FileStatusRequestT{} }, rpcResp},
	{"PXTToKIVMigrationHandler", func() interface{} { return &PXTToKIVMigrationRequestT{} }, rpcResp},
}

// Short names for the commonest calls.
var aliases = map[string]string{
	"submit": "RunPolicyHandler", "collect": "Collector", "stop": "StopRunHandler",
	"status": "RunStatusHandler", "cbvremove": "CBVAttributeRemoveHandler",
	"config": "UpdateAgentConfig", "listvolumes": "ListVolumeHandler", "tier": "TierHandler",
	"filestatus": "FileStatusHandler", "filestatusv2": "FileStatusHandlerV2",
	"flip": "PXTToKIVMigrationHandler",
}

func findMethod(name string) (method, bool) {
	if full, ok := aliases[name]; ok {
		name = full
	}
	name = strings.TrimPrefix(name, "Handler.")
	for _, m := range methods {
		if m.name == name {
			return m, true
		}
	}
	return method{}, false
}

// printedResp is RPCResp as printed: JsonBytes as text, and parsed when it is JSON.
type printedResp struct {
	Err              bool            `json:"Err"`
	HttpErrorCode    ErrorCodeT      `json:"HttpErrorCode"`
	HttpOrigErr      *string         `json:"HttpOrigErr"`
	HttpErrorMessage string          `json:"HttpErrorMessage"`
	HttpRespCode     int             `json:"HttpRespCode"`
	JsonBytes        string          `json:"JsonBytes"`
	Json             json.RawMessage `json:"Json,omitempty"`
}

func printable(reply interface{}) interface{} {
	r, ok := reply.(*RPCResp)
	if !ok {
		return reply
	}
	p := printedResp{Err: r.Err, HttpErrorCode: r.HttpErrorCode, HttpErrorMessage: r.HttpErrorMessage,
		HttpRespCode: r.HttpRespCode, JsonBytes: string(r.JsonBytes)}
	if r.HttpOrigErr != nil {
		text := r.HttpOrigErr.Error()
		p.HttpOrigErr = &text
	}
	if json.Valid(r.JsonBytes) {
		p.Json = json.RawMessage(r.JsonBytes)
	}
	return p
}

// Call dials the agent's RPC service at addr and calls one method with the argument
// given as JSON (fields by name, letter case ignored). It returns the reply as JSON.
func Call(addr, path string, timeout time.Duration, name, argJSON string) ([]byte, error) {
	m, ok := findMethod(name)
	if !ok {
		return nil, fmt.Errorf("unknown method %q", name)
	}
	arg := m.arg()
	if argJSON == "" {
		argJSON = "{}"
		if _, isText := arg.(*string); isText {
			argJSON = `""`
		}
	}
	if err := json.Unmarshal([]byte(argJSON), arg); err != nil {
		return nil, fmt.Errorf("argument of %s: %w", m.name, err)
	}
	dialer := net.Dialer{Timeout: timeout}
	if dialFrom != "" {
		dialer.LocalAddr = &net.TCPAddr{IP: net.ParseIP(dialFrom)}
	}
	conn, err := dialer.Dial("tcp", addr)
	if err != nil {
		return nil, err
	}
	defer conn.Close()
	conn.SetDeadline(time.Now().Add(timeout))
	client, err := connectRPC(conn, path)
	if err != nil {
		return nil, err
	}
	defer client.Close()
	reply := m.reply()
	if err := client.Call("Handler."+m.name, deref(arg), reply); err != nil {
		return nil, err
	}
	return json.Marshal(printable(reply))
}

// connectRPC speaks the CONNECT handshake of net/rpc over HTTP on conn, as
// rpc.DialHTTPPath does.
func connectRPC(conn net.Conn, path string) (*rpc.Client, error) {
	io.WriteString(conn, "CONNECT "+path+" HTTP/1.0\n\n")
	resp, err := http.ReadResponse(bufio.NewReader(conn), &http.Request{Method: "CONNECT"})
	if err != nil {
		return nil, fmt.Errorf("RPC handshake: %w", err)
	}
	if resp.Status != "200 Connected to Go RPC" {
		return nil, fmt.Errorf("unexpected HTTP response: %s", resp.Status)
	}
	return rpc.NewClient(conn), nil
}

// deref passes records by value, as the server's methods declare them.
func deref(arg interface{}) interface{} {
	switch a := arg.(type) {
	case *Lmq2AgentJob:
		return *a
	case *string:
		return *a
	case *StopInfo:
		return *a
	case *RunInfo:
		return *a
	case *CBVRemove:
		return *a
	case *AgtKivInfo:
		return *a
	case *Kiv2AgentListVolumeRequestT:
		return *a
	case *Kiv2AgentTierOperationReqT:
		return *a
	case *FileStatusRequestT:
		return *a
	case *PXTToKIVMigrationRequestT:
		return *a
	}
	return arg
}

// dialFrom is the local address calls are made from ("": any).
var dialFrom string

func rpcMain(args []string, stdout, stderr io.Writer) int {
	fs := flag.NewFlagSet("lmqsim rpc", flag.ContinueOnError)
	fs.SetOutput(stderr)
	fs.StringVar(&dialFrom, "from", "", "local address to call from")
	addr := fs.String("addr", "127.0.0.1:65300", "address of the agent's RPC service")
	path := fs.String("path", "/_goRPC_", "HTTP path of the RPC endpoint")
	timeout := fs.Duration("timeout", 60*time.Second, "give up after this long")
	fs.Usage = func() {
		fmt.Fprintln(stderr, "usage: lmqsim rpc [-addr host:port] [-from ip] [-timeout d] METHOD [ARGUMENT-JSON]")
		fmt.Fprintln(stderr, "methods (Handler.<name>, or the short name):")
		for _, m := range methods {
			short := ""
			for k, v := range aliases {
				if v == m.name {
					short = k
				}
			}
			fmt.Fprintf(stderr, "  %-28s %s\n", m.name, short)
		}
		fs.PrintDefaults()
	}
	if err := fs.Parse(args); err != nil {
		return 2
	}
	if fs.NArg() < 1 || fs.NArg() > 2 {
		fs.Usage()
		return 2
	}
	if _, ok := findMethod(fs.Arg(0)); !ok {
		fmt.Fprintf(stderr, "lmqsim rpc: unknown method %q\n", fs.Arg(0))
		return 2
	}
	out, err := Call(*addr, *path, *timeout, fs.Arg(0), fs.Arg(1))
	if err != nil {
		fmt.Fprintln(stderr, "lmqsim rpc:", err)
		return 1
	}
	fmt.Fprintln(stdout, string(out))
	return 0
}
